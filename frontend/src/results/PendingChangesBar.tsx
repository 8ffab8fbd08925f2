import { Check, Code2, Loader2 } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { plural } from './documents';

interface Props {
  edits: number;
  inserts: number;
  applying: boolean;
  sql(): string;
  onDiscard(): void;
  onApply(): void;
}

export function PendingChangesBar({ edits, inserts, applying, sql, onDiscard, onApply }: Props) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(timer.current), []);

  const copySql = () => {
    const text = sql();
    if (text === '') return;
    void navigator.clipboard.writeText(text).then(
      () => {
        setCopied(true);
        window.clearTimeout(timer.current);
        timer.current = window.setTimeout(() => setCopied(false), 2000);
      },
      () => undefined,
    );
  };

  return (
    <div className="pending-bar">
      <span className="pending-diamond" />
      {edits > 0 && (
        <span className="pending-edits">
          {edits} {plural(edits, 'edit')}
        </span>
      )}
      {edits > 0 && inserts > 0 && <span className="pending-dot">·</span>}
      {inserts > 0 && (
        <span className="pending-inserts">
          {inserts} {plural(inserts, 'insert')}
        </span>
      )}
      <div className="toolbar-spacer" />
      <button type="button" className="pending-button" title="Copy generated SQL to clipboard" disabled={applying} onClick={copySql}>
        {copied ? <Check size={12} className="success-text" /> : <Code2 size={12} />}
        {copied ? 'Copied' : 'SQL'}
      </button>
      <button type="button" className="pending-button" disabled={applying} onClick={onDiscard}>
        Discard
      </button>
      <button type="button" className="pending-apply" disabled={applying} onClick={onApply}>
        {applying ? (
          <>
            <Loader2 size={12} className="spin" />
            Applying…
          </>
        ) : (
          'Apply'
        )}
      </button>
    </div>
  );
}
