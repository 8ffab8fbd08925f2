import { useCallback, useEffect, useRef, useState } from 'react';

export const COPIED_MS = 2000;

/** Writes text to the clipboard; `copied` holds for two seconds after a good write. */
export function useCopy(): [boolean, (text: string) => void] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const copy = useCallback((text: string) => {
    // Outside a secure page there is no clipboard; that is a failed write too.
    Promise.resolve()
      .then(() => navigator.clipboard.writeText(text))
      .then(
        () => {
          setCopied(true);
          if (timer.current) clearTimeout(timer.current);
          timer.current = setTimeout(() => setCopied(false), COPIED_MS);
        },
        () => {
          // A refused clipboard write shows nothing.
        },
      );
  }, []);
  return [copied, copy];
}
