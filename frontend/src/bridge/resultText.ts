// A query result's answer whose rows stay its bytes. Parsed, a million rows
// cost several times their text (an array per row, a value per cell) and
// most of a second or two to build; the grid shows a few dozen at a time, and
// copy, export and the filters walk them a block at a time. One scan of the
// bytes notes where each row starts; a row is parsed, as every answer is, when
// it is asked for. The bytes stay UTF-8: one copy of the answer, one byte a
// character for the usual ASCII text.

import type { JsonValue, RowList } from '../stores/types';
import { parseJson } from './jsonText';

const QUOTE = 0x22;
const BACKSLASH = 0x5c;
const COMMA = 0x2c;
const COLON = 0x3a;
const OPEN_BRACKET = 0x5b;
const CLOSE_BRACKET = 0x5d;
const OPEN_BRACE = 0x7b;
const CLOSE_BRACE = 0x7d;
const ROWS_KEY = [QUOTE, 0x72, 0x6f, 0x77, 0x73, QUOTE]; // "rows"

/** Answers from this size on keep their rows as text; smaller ones are parsed whole. */
export const TEXT_ROWS_FROM = 1 << 20;

/** Rows parsed together when every row is walked. */
export const ROW_BLOCK = 5000;

// Recently read rows stay parsed, so a row on screen is one object while it is shown.
const CACHED_ROWS = 2048;

const decoder = new TextDecoder();

const isBlank = (c: number | undefined) => c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;

function skipBlanks(bytes: Uint8Array, at: number): number {
  while (isBlank(bytes[at])) at++;
  return at;
}

/** Index just past the string whose opening quote is at `at`, or -1 when it is not closed. */
function skipString(bytes: Uint8Array, at: number): number {
  const n = bytes.length;
  for (let i = at + 1; i < n; i++) {
    const c = bytes[i];
    if (c === QUOTE) return i + 1;
    if (c === BACKSLASH) i++;
  }
  return -1;
}

/** Index just past the array or object that opens at `at`, or -1 when it is not closed. */
function skipNested(bytes: Uint8Array, at: number): number {
  const n = bytes.length;
  let depth = 0;
  for (let i = at; i < n; i++) {
    const c = bytes[i];
    if (c === QUOTE) {
      // Inline: this loop runs over every byte of the rows.
      for (i++; i < n; i++) {
        const d = bytes[i];
        if (d === QUOTE) break;
        if (d === BACKSLASH) i++;
      }
    } else if (c === OPEN_BRACKET || c === OPEN_BRACE) {
      depth++;
    } else if (c === CLOSE_BRACKET || c === CLOSE_BRACE) {
      if (--depth === 0) return i + 1;
    }
  }
  return -1;
}

/** Index just past the value that starts at `at`, or -1 when it is not closed. */
function skipValue(bytes: Uint8Array, at: number): number {
  const c = bytes[at];
  if (c === QUOTE) return skipString(bytes, at);
  if (c === OPEN_BRACKET || c === OPEN_BRACE) return skipNested(bytes, at);
  let i = at;
  for (; i < bytes.length; i++) {
    const d = bytes[i];
    if (d === COMMA || d === CLOSE_BRACE || d === CLOSE_BRACKET || isBlank(d)) break;
  }
  return i;
}

/** Index of the opening bracket of the top-level member "rows", or -1 when the text has none. */
function rowsArrayAt(bytes: Uint8Array): number {
  let i = skipBlanks(bytes, 0);
  if (bytes[i] !== OPEN_BRACE) return -1;
  i = skipBlanks(bytes, i + 1);
  while (bytes[i] === QUOTE) {
    const keyEnd = skipString(bytes, i);
    if (keyEnd < 0) return -1;
    const isRows = keyEnd - i === ROWS_KEY.length && ROWS_KEY.every((c, k) => bytes[i + k] === c);
    i = skipBlanks(bytes, keyEnd);
    if (bytes[i] !== COLON) return -1;
    i = skipBlanks(bytes, i + 1);
    if (isRows) return bytes[i] === OPEN_BRACKET ? i : -1;
    i = skipValue(bytes, i);
    if (i < 0) return -1;
    i = skipBlanks(bytes, i);
    if (bytes[i] !== COMMA) return -1;
    i = skipBlanks(bytes, i + 1);
  }
  return -1;
}

/**
 * Where each row of the array that opens at `open` starts, then where the
 * array closes; null when an element is not an array or the text ends early.
 */
function rowStarts(bytes: Uint8Array, open: number): Uint32Array | null {
  let starts = new Uint32Array(1024);
  let n = 0;
  let i = skipBlanks(bytes, open + 1);
  const push = (offset: number) => {
    if (n === starts.length) {
      const grown = new Uint32Array(n * 2);
      grown.set(starts);
      starts = grown;
    }
    starts[n++] = offset;
  };
  if (bytes[i] !== CLOSE_BRACKET) {
    for (;;) {
      if (bytes[i] !== OPEN_BRACKET) return null;
      push(i);
      i = skipNested(bytes, i);
      if (i < 0) return null;
      i = skipBlanks(bytes, i);
      if (bytes[i] === CLOSE_BRACKET) break;
      if (bytes[i] !== COMMA) return null;
      i = skipBlanks(bytes, i + 1);
    }
  }
  push(i);
  return starts.slice(0, n);
}

function clampIndex(index: number | undefined, length: number, otherwise: number): number {
  if (index === undefined) return otherwise;
  const whole = Math.trunc(index) || 0;
  return whole < 0 ? Math.max(0, length + whole) : Math.min(whole, length);
}

/** Rows read from the answer's bytes as they are asked for; positions and ranges as an array's. */
export class TextRows implements RowList {
  private readonly cache = new Map<number, JsonValue[]>();

  /** `starts` holds each row's offset, then the offset of the closing bracket of the rows. */
  constructor(
    private readonly bytes: Uint8Array,
    private readonly starts: Uint32Array,
  ) {}

  get length(): number {
    return this.starts.length - 1;
  }

  /** The text of rows `from` up to `to`, separated by their commas. */
  private text(from: number, to: number): string {
    const start = this.starts[from] as number;
    let end = this.starts[to] as number;
    // Back over the comma and blanks before the next row (only blanks before the closing bracket).
    while (end > start && (isBlank(this.bytes[end - 1]) || this.bytes[end - 1] === COMMA)) end--;
    return decoder.decode(this.bytes.subarray(start, end));
  }

  at(index: number): JsonValue[] | undefined {
    const whole = Math.trunc(index) || 0;
    const i = whole < 0 ? this.length + whole : whole;
    if (i < 0 || i >= this.length) return undefined;
    const cached = this.cache.get(i);
    if (cached) return cached;
    const row = parseJson(this.text(i, i + 1)) as JsonValue[];
    if (this.cache.size >= CACHED_ROWS) this.cache.delete(this.cache.keys().next().value as number);
    this.cache.set(i, row);
    return row;
  }

  slice(start?: number, end?: number): JsonValue[][] {
    const from = clampIndex(start, this.length, 0);
    const to = clampIndex(end, this.length, this.length);
    if (from >= to) return [];
    return parseJson(`[${this.text(from, to)}]`) as JsonValue[][];
  }

  *[Symbol.iterator](): Iterator<JsonValue[]> {
    for (let from = 0; from < this.length; from += ROW_BLOCK) yield* this.slice(from, from + ROW_BLOCK);
  }
}

/**
 * Reads the answer of a command that answers a query result. From `textRowsFrom`
 * bytes on, its rows stay the answer's text (TextRows); an answer without the
 * result's shape is parsed whole, as any other.
 */
export function readResultAnswer(bytes: Uint8Array, textRowsFrom = TEXT_ROWS_FROM): unknown {
  // Offsets are 32-bit; no page holds an answer beyond that anyway.
  if (bytes.length >= textRowsFrom && bytes.length < 2 ** 32) {
    const open = rowsArrayAt(bytes);
    const starts = open < 0 ? null : rowStarts(bytes, open);
    if (starts) {
      const close = starts[starts.length - 1] as number;
      const rest = parseJson(decoder.decode(bytes.subarray(0, open + 1)) + decoder.decode(bytes.subarray(close)));
      if (rest !== null && typeof rest === 'object' && !Array.isArray(rest)) {
        return { ...rest, rows: new TextRows(bytes, starts) };
      }
    }
  }
  return parseJson(decoder.decode(bytes));
}
