import { Check, Copy } from 'lucide-react';
import { useCopy } from '../connection-ui/useCopy';

/** "Copy", then "Copied" with a green check for two seconds. */
export function CopyButton({ text }: { text: string }) {
  const [copied, copy] = useCopy();
  return (
    <button type="button" className="st-copy" onClick={() => copy(text)}>
      {copied ? <Check size={12} className="st-copied-check" /> : <Copy size={12} />}
      {copied ? 'Copied' : 'Copy'}
    </button>
  );
}
