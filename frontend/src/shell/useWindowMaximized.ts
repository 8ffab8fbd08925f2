import { useEffect, useState } from 'react';
import { listenWindowEvent, WINDOW_RESIZED_EVENT, windowIsMaximized } from '../stores/plugins';

/** Whether the window is maximised, asked again on every resized event. */
export function useWindowMaximized(label: string | null): boolean {
  const [maximized, setMaximized] = useState(false);
  useEffect(() => {
    if (label === null) return undefined;
    let alive = true;
    let stop: (() => void) | null = null;
    const ask = () => {
      windowIsMaximized(label).then(
        (m) => alive && setMaximized(m === true),
        () => {},
      );
    };
    ask();
    listenWindowEvent(WINDOW_RESIZED_EVENT, label, ask).then(
      (unlisten) => {
        if (alive) stop = unlisten;
        else unlisten();
      },
      () => {},
    );
    return () => {
      alive = false;
      stop?.();
    };
  }, [label]);
  return maximized;
}
