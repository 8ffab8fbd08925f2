// The quick filter's matching. A row passes when the lower-cased text of one
// of its cells holds the lower-cased filter. Reading and lower-casing a page
// of megabyte values takes seconds, so the lower-cased texts of the last page
// filtered are kept from keystroke to keystroke, with the rows each recent
// filter text let through: a text that holds an earlier one (the next
// keystroke, usually) looks only at the rows that one let through, and a text
// seen before (a backspace) is answered at once. The texts are made when the
// filter box takes the focus, a few rows at a time between other work, so
// that the first keystroke finds them made.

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
  /** The rows' texts, made in order: those up to `texts.length`. */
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
  const made: Prepared = { texts: [], found: new Map() };
  prepared.set(rows, made);
  latest = new WeakRef(rows);
  return made;
}

/** Makes up to `count` more of the rows' texts; whether some are still to make. */
function makeTexts(rows: RowList, page: Prepared, count: number): boolean {
  const from = page.texts.length;
  // A text-held page parses the rows of a slice without keeping them.
  for (const row of rows.slice(from, Math.min(rows.length, from + count))) page.texts.push(rowText(row));
  return page.texts.length < rows.length;
}

function completed(rows: RowList): Prepared {
  const page = preparedFor(rows);
  while (page.texts.length < rows.length && makeTexts(rows, page, ROW_BLOCK));
  return page;
}

const SLICE_MS = 12;

/**
 * Starts making the page's texts in the background (the filter box took the
 * focus): a turn makes rows for about 12 ms, one row first and more a call
 * while the calls stay short, then yields.
 */
export function prepareQuickFilter(rows: RowList): void {
  const page = preparedFor(rows);
  let count = 1;
  const turn = () => {
    // Another page filtered meanwhile takes the place; this one stops.
    if (prepared.get(rows) !== page) return;
    const until = performance.now() + SLICE_MS;
    let more = true;
    while (more) {
      const at = performance.now();
      more = makeTexts(rows, page, count);
      const now = performance.now();
      if (now - at < 1) count = Math.min(ROW_BLOCK, count * 2);
      if (now >= until) break;
    }
    if (more) setTimeout(turn, 0);
  };
  if (page.texts.length < rows.length) setTimeout(turn, 0);
}

// A text this long is first asked for each character of the filter but its
// first: one such search runs at memory speed, while the filter's own search
// slows to a crawl in a text where the first character is everywhere.
const CHARACTERS_FIRST = 64 * 1024;

function cellHolds(cell: string, q: string, rest: readonly string[]): boolean {
  if (cell.length >= CHARACTERS_FIRST) {
    for (const c of rest) if (!cell.includes(c)) return false;
  }
  return cell.includes(q);
}

const holds = (text: RowText, q: string, rest: readonly string[]) =>
  typeof text === 'string' ? cellHolds(text, q, rest) : text.some((cell) => cellHolds(cell, q, rest));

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
  const page = completed(rows);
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
  const rest = [...new Set(q.slice(1))].filter((c) => c !== q[0]);
  const out: number[] = [];
  if (candidates) {
    for (const i of candidates) if (holds(page.texts[i] as RowText, q, rest)) out.push(i);
  } else {
    page.texts.forEach((text, i) => {
      if (holds(text, q, rest)) out.push(i);
    });
  }
  if (page.found.size >= KEPT_FILTERS) page.found.delete(page.found.keys().next().value as string);
  page.found.set(q, out);
  return out;
}
