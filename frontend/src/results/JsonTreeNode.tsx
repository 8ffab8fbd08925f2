import { ChevronDown, ChevronRight } from 'lucide-react';
import { isLosslessNumber } from 'lossless-json';
import { useState } from 'react';
import type { JsonValue } from '../stores/types';
import { HighlightMatches } from './HighlightMatches';
import { LongStringValue } from './LongStringValue';
import { boundedJsonText, cellText, extendedJsonScalar, isAbsentMarker } from './cellValues';
import { plural } from './documents';

interface Props {
  value: JsonValue;
  depth: number;
  expandDepth: number;
  q: string;
  trailing?: boolean;
}

const numberFormat = new Intl.NumberFormat();

function dateTitle(text: string): string {
  const time = Date.parse(text);
  return Number.isNaN(time) ? 'Date' : `Date · ${new Date(time).toLocaleString()}`;
}

function Trailing({ on }: { on: boolean | undefined }) {
  return on ? <span className="doc-dim">,</span> : null;
}

export function JsonTreeNode({ value, depth, expandDepth, q, trailing }: Props) {
  const [open, setOpen] = useState(depth < expandDepth);
  const [shownItems, setShownItems] = useState(50);
  const scalar = extendedJsonScalar(value);
  if (scalar) {
    const inner = <HighlightMatches text={scalar.value} q={q} />;
    const body =
      scalar.kind === 'oid' ? (
        <span className="doc-oid" title="ObjectId">
          ObjectId("{inner}")
        </span>
      ) : scalar.kind === 'date' ? (
        <span className="doc-date" title={dateTitle(scalar.value)}>
          ISODate("{inner}")
        </span>
      ) : (
        <span className="doc-decimal" title="Decimal128">
          {inner}
        </span>
      );
    return (
      <>
        {body}
        <Trailing on={trailing} />
      </>
    );
  }
  if (value !== null && typeof value === 'object' && !Array.isArray(value) && !isLosslessNumber(value) && isAbsentMarker(value)) {
    return (
      <>
        <span className="doc-null">undefined</span>
        <Trailing on={trailing} />
      </>
    );
  }
  if (value === null) {
    return (
      <>
        <span className="doc-null">null</span>
        <Trailing on={trailing} />
      </>
    );
  }
  if (typeof value === 'boolean') {
    return (
      <>
        <span className="doc-boolean">{String(value)}</span>
        <Trailing on={trailing} />
      </>
    );
  }
  if (typeof value === 'number' || isLosslessNumber(value)) {
    return (
      <>
        <span className="doc-number">
          <HighlightMatches text={cellText(value)} q={q} />
        </span>
        <Trailing on={trailing} />
      </>
    );
  }
  if (typeof value === 'string') {
    return (
      <>
        <LongStringValue text={value} q={q} />
        <Trailing on={trailing} />
      </>
    );
  }
  const isArray = Array.isArray(value);
  const entries: Array<[string, JsonValue]> = isArray ? value.map((v, i) => [String(i), v]) : Object.entries(value);
  if (entries.length === 0) {
    return (
      <>
        <span>{isArray ? '[]' : '{}'}</span>
        <Trailing on={trailing} />
      </>
    );
  }
  const n = entries.length;
  const title = isArray ? `Array · ${n} ${plural(n, 'item')}` : `Document · ${n} ${plural(n, 'field')}`;
  const [openMark, closeMark] = isArray ? ['[', ']'] : ['{', '}'];
  if (!open) {
    const hidden = boundedJsonText(value);
    return (
      <>
        <button type="button" className="doc-toggle" title={title} aria-label={title} onClick={() => setOpen(true)}>
          <ChevronRight size={11} />
        </button>
        <span className="doc-dim">
          {' '}
          {openMark}
          {n}
          {closeMark}
        </span>
        {hidden !== undefined && <span className="visually-hidden">{hidden}</span>}
        <Trailing on={trailing} />
      </>
    );
  }
  const visible = isArray ? entries.slice(0, shownItems) : entries;
  const remaining = n - visible.length;
  return (
    <>
      <button type="button" className="doc-toggle" title={title} aria-label={title} onClick={() => setOpen(false)}>
        <ChevronDown size={11} />
      </button>{' '}
      {openMark}
      <div className="doc-block">
        {visible.map(([key, item], i) => (
          <div key={key} className="doc-line">
            {isArray ? (
              <span className="doc-index">{key}: </span>
            ) : (
              <>
                <span className="doc-key">
                  "<HighlightMatches text={key} q={q} />"
                </span>
                :{' '}
              </>
            )}
            <JsonTreeNode value={item} depth={depth + 1} expandDepth={expandDepth} q={q} trailing={i < n - 1} />
          </div>
        ))}
        {remaining > 0 && (
          <button type="button" className="doc-more" onClick={() => setShownItems(shownItems + 200)}>
            show more · {numberFormat.format(remaining)} remaining
          </button>
        )}
      </div>
      {closeMark}
      <Trailing on={trailing} />
    </>
  );
}
