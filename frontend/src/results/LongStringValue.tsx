import { useState } from 'react';
import { HighlightMatches } from './HighlightMatches';

const CUT = 280;
const numberFormat = new Intl.NumberFormat();

export function LongStringValue({ text, q }: { text: string; q: string }) {
  const [expanded, setExpanded] = useState(false);
  const long = text.length > CUT;
  const cut = long && !expanded;
  return (
    <span className="doc-string">
      "
      <HighlightMatches text={cut ? text.slice(0, CUT) : text} q={q} />
      {cut && (
        <>
          <span className="doc-ellipsis" aria-hidden="true">
            …
          </span>
          {text.length <= 20_000 && <span className="visually-hidden">{text.slice(CUT)}</span>}
        </>
      )}
      "
      {long && (
        <button type="button" className="doc-more" onClick={() => setExpanded(!expanded)}>
          {cut ? `+${numberFormat.format(text.length - CUT)} chars` : 'show less'}
        </button>
      )}
    </span>
  );
}
