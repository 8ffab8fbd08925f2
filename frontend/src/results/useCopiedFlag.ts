import { useEffect, useRef, useState } from 'react';
import { copyText } from './clipboard';

/** A copy action whose flag shows for `ms` after the clipboard took the text. */
export function useCopiedFlag(ms: number): [boolean, (text: string) => void] {
  const [copied, setCopied] = useState(false);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);
  const copy = (text: string) => {
    void copyText(text).then((ok) => {
      if (!ok) return;
      setCopied(true);
      window.clearTimeout(timer.current);
      timer.current = window.setTimeout(() => setCopied(false), ms);
    });
  };
  return [copied, copy];
}
