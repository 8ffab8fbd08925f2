// The quick filter's matching. A row passes when the lower-cased text of one
// of its cells holds the lower-cased filter. Reading and lower-casing a page
// of megabyte values takes seconds, so the lower-cased texts of the last page
// filtered are kept from keystroke to keystroke, with the rows each recent
// filter text let through: a text that holds an earlier one (the next
// keystroke, usually) looks only at the rows that one let through, and a text
// seen before (a backspace) is answered at once.

import { ROW_BLOCK } from '../bridge/resultText';
import type { JsonValue, RowList } from '../stores/types';
import { cellText } from './cellValues';

// The cells of a short row are kept as one text, joined by a line feed: the
// filter box cannot hold one, so no match can span two cells. A filter that
// holds one is matched cell by cell without the kept texts.
const JOIN = '\n';
const JOINED_UP_TO = 64 * 1024;
const KEPT_FILTERS = 32;

type RowText = string | readonly string[];

interface Prepared {
  texts: RowText[];
  /** Filter text → the rows it let through; oldest first. */
  found: Map<string, readonly number[]>;
}

// Only the page filtered last keeps its texts, and only while its rows live.
const prepared = new WeakMap<RowList, Prepared>();
let latest: WeakRef<RowList> | undefined;

function rowText(row: readonly JsonValue[]): RowText {
  const cells = row.map((v) => cellText(v).toLowerCase());
  let size = 0;
  for (const cell of cells) size += cell.length;
  return size <= JOINED_UP_TO ? cells.join(JOIN) : cells;
}

function preparedFor(rows: RowList): Prepared {
  const known = prepared.get(rows);
  if (known) return known;
  const previous = latest?.deref();
  if (previous) prepared.delete(previous);
  const texts: RowText[] = [];
  // Blocks of rows: a text-held page parses a block without keeping its rows.
  for (let from = 0; from < rows.length; from += ROW_BLOCK) {
    for (const row of rows.slice(from, from + ROW_BLOCK)) texts.push(rowText(row));
  }
  const made: Prepared = { texts, found: new Map() };
  prepared.set(rows, made);
  latest = new WeakRef(rows);
  return made;
}

const holds = (text: RowText, q: string) =>
  typeof text === 'string' ? text.includes(q) : text.some((cell) => cell.includes(q));

/** Every row whose cells, read afresh, hold `q` (already lower-cased). */
function matchAfresh(rows: RowList, q: string): number[] {
  const out: number[] = [];
  let i = 0;
  for (const row of rows) {
    if (row.some((v) => cellText(v).toLowerCase().includes(q))) out.push(i);
    i++;
  }
  return out;
}

/** The positions of the rows whose lower-cased cell texts hold the lower-cased `filter`, in order. */
export function matchingPositions(rows: RowList, filter: string): readonly number[] {
  const q = filter.toLowerCase();
  if (q === '') return Array.from({ length: rows.length }, (_, i) => i);
  if (q.includes(JOIN)) return matchAfresh(rows, q);
  const page = preparedFor(rows);
  const seen = page.found.get(q);
  if (seen) {
    page.found.delete(q);
    page.found.set(q, seen);
    return seen;
  }
  // The fewest rows an earlier text within this one let through.
  let candidates: readonly number[] | undefined;
  for (const [earlier, through] of page.found) {
    if (q.includes(earlier) && (!candidates || through.length < candidates.length)) candidates = through;
  }
  const out: number[] = [];
  if (candidates) {
    for (const i of candidates) if (holds(page.texts[i] as RowText, q)) out.push(i);
  } else {
    page.texts.forEach((text, i) => {
      if (holds(text, q)) out.push(i);
    });
  }
  if (page.found.size >= KEPT_FILTERS) page.found.delete(page.found.keys().next().value as string);
  page.found.set(q, out);
  return out;
}
