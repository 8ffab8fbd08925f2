import { useCallback, useEffect, useRef, useState } from 'react';

export interface ToolbarMessage {
  kind: 'ok' | 'error';
  text: string;
}

/** A message that a timer clears; each message starts its own timer, which clears whatever shows when it fires. */
export function useTimedMessage(): [ToolbarMessage | null, (m: ToolbarMessage, ms: number) => void] {
  const [message, setMessage] = useState<ToolbarMessage | null>(null);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  useEffect(() => {
    const pending = timers.current;
    return () => pending.forEach(clearTimeout);
  }, []);
  const show = useCallback((m: ToolbarMessage, ms: number) => {
    setMessage(m);
    const timer = setTimeout(() => {
      timers.current.delete(timer);
      setMessage(null);
    }, ms);
    timers.current.add(timer);
  }, []);
  return [message, show];
}
