import { Check, Copy } from 'lucide-react';
import type { JsonValue } from '../stores/types';
import { HighlightMatches } from './HighlightMatches';
import { JsonTreeNode } from './JsonTreeNode';
import { fieldCopyText } from './cellValues';
import { useCopiedFlag } from './useCopiedFlag';

interface Props {
  name: string;
  value: JsonValue;
  isPk: boolean;
  isLast: boolean;
  q: string;
  expandDepth: number;
}

export function DocumentField({ name, value, isPk, isLast, q, expandDepth }: Props) {
  const [copied, copy] = useCopiedFlag(1200);
  return (
    <div className="doc-field">
      {isPk ? (
        <span className="doc-key pk" title="Primary key">
          ⚷ "<HighlightMatches text={name} q={q} />"
        </span>
      ) : (
        <span className="doc-key">
          "<HighlightMatches text={name} q={q} />"
        </span>
      )}
      :{' '}
      <JsonTreeNode value={value} depth={0} expandDepth={expandDepth} q={q} trailing={!isLast} />
      <button type="button" className="doc-field-copy" title="Copy value" aria-label="Copy value" onClick={() => copy(fieldCopyText(value))}>
        {copied ? <Check size={11} className="success-text" /> : <Copy size={11} />}
      </button>
    </div>
  );
}
