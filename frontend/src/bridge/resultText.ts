// A query result's answer whose rows stay its bytes. Parsed, a million rows
// cost several times their text (an array per row, a value per cell) and
// most of a second or two to build; the grid shows a few dozen at a time, and
// copy, export and the filters walk them a block at a time. One scan of the
// bytes notes where each row starts and where its long texts lie; a row is
// parsed, as every answer is, when it is asked for, and a row drawn reads of a
// long text only the start that is shown. The bytes stay UTF-8 and in the
// pieces they arrived in: copied into one buffer, the answer is held twice
// until the pieces are collected, which WebKit does only after the call. The
// window hands a large answer over as texts instead (some pieces may still be
// bytes); they are read the same way, offsets counting UTF-16 units within a
// text (no structural character is ever part of a wider one in either form).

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
const ROWS_NAME = [0x72, 0x6f, 0x77, 0x73]; // rows

/** Answers from this size on keep their rows as text; smaller ones are parsed whole. */
export const TEXT_ROWS_FROM = 1 << 20;

/** Rows parsed together when every row is walked. */
export const ROW_BLOCK = 5000;

// Recently read rows stay parsed, so a row on screen is one object while it is shown.
const CACHED_ROWS = 2048;

/**
 * Characters a long text keeps in a shown row: more than any view draws of a
 * value (the grid draws 500 and looks at one more to know it was cut).
 */
export const SHOWN_TEXT_UNITS = 512;

// A character written in JSON takes at most 6 units of the text (an escape, or
// half a pair as one); a string literal longer than this may be cut.
const SHOWN_LITERAL_UNITS = (SHOWN_TEXT_UNITS + 1) * 6;

const decoder = new TextDecoder();

const isBlank = (c: number | undefined) => c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;

/**
 * A piece of an answer: UTF-8 bytes, or text. Pieces of both forms in one
 * answer meet between whole characters.
 */
export type AnswerPiece = Uint8Array | string;

/** The answer in the pieces it arrived in; offsets count from its first byte (or unit of text). */
class Pieces {
  private readonly starts: number[] = [];
  readonly size: number;

  constructor(readonly chunks: readonly AnswerPiece[]) {
    let at = 0;
    for (const chunk of chunks) {
      this.starts.push(at);
      at += chunk.length;
    }
    this.size = at;
  }

  /** The piece that holds byte `offset`. */
  private pieceAt(offset: number): number {
    let lo = 0;
    let hi = this.starts.length - 1;
    while (lo < hi) {
      const mid = (lo + hi + 1) >> 1;
      if ((this.starts[mid] as number) <= offset) lo = mid;
      else hi = mid - 1;
    }
    return lo;
  }

  /** Whether `offset` falls inside a character of a bytes piece, past its first byte. */
  continues(offset: number): boolean {
    const k = this.pieceAt(offset);
    const chunk = this.chunks[k];
    if (chunk === undefined || typeof chunk === 'string') return false;
    const byte = chunk[offset - (this.starts[k] as number)];
    return byte !== undefined && byte >= 0x80 && byte < 0xc0;
  }

  /** The first offset from `from` up to `end` that holds the ASCII character `code`, or -1. */
  indexOf(code: number, from: number, end: number): number {
    if (from >= end) return -1;
    const char = String.fromCharCode(code);
    for (let k = this.pieceAt(from); k < this.chunks.length; k++) {
      const base = this.starts[k] as number;
      if (base >= end) break;
      const chunk = this.chunks[k] as AnswerPiece;
      const at = Math.max(0, from - base);
      const found = typeof chunk === 'string' ? chunk.indexOf(char, at) : chunk.indexOf(code, at);
      if (found >= 0) return base + found < end ? base + found : -1;
    }
    return -1;
  }

  /** The offset of the quote that closes the string whose opening quote is at `open`, or -1. */
  stringEnd(open: number, end: number): number {
    for (let at = open + 1; ; ) {
      const close = this.indexOf(QUOTE, at, end);
      if (close < 0) return -1;
      let backslashes = 0;
      while (this.byteAt(close - 1 - backslashes) === BACKSLASH) backslashes++;
      if (backslashes % 2 === 0) return close;
      at = close + 1;
    }
  }

  byteAt(offset: number): number | undefined {
    const k = this.pieceAt(offset);
    const chunk = this.chunks[k];
    const at = offset - (this.starts[k] as number);
    if (typeof chunk !== 'string') return chunk?.[at];
    return at < chunk.length ? chunk.charCodeAt(at) : undefined;
  }

  /** The text of bytes `start` up to `end`; a character split between pieces is read whole. */
  text(start: number, end: number): string {
    if (start >= end) return '';
    let k = this.pieceAt(start);
    const first = this.chunks[k] as AnswerPiece;
    const base = this.starts[k] as number;
    if (end <= base + first.length) {
      return typeof first === 'string'
        ? first.slice(start - base, end - base)
        : decoder.decode(first.subarray(start - base, end - base));
    }
    // A half of a pair split between texts meets its other half in the join.
    const across = new TextDecoder();
    const parts: string[] = [];
    for (let at = start; at < end; k++) {
      const chunk = this.chunks[k] as AnswerPiece;
      const from = this.starts[k] as number;
      const to = Math.min(end, from + chunk.length);
      parts.push(
        typeof chunk === 'string'
          ? chunk.slice(at - from, to - from)
          : across.decode(chunk.subarray(at - from, to - from), { stream: true }),
      );
      at = to;
    }
    parts.push(across.decode());
    return parts.join('');
  }
}

/**
 * Finds the top-level member "rows" of the answer and where each of its rows
 * starts, one piece at a time. Nesting is counted and strings are skipped; the
 * members around the rows are left to the parser. Any other shape (rows that
 * are not an array of arrays, no such member, not an object) fails the scan.
 */
class RowScanner {
  private depth = 0;
  private inString = false;
  private escapeCarried = false;
  private stringStart = 0;
  // 0: nothing, 1: the name "rows" just closed, 2: and its colon came.
  private rowsName = 0;
  private inRows = false;
  // Within the rows: 0 first row or the end, 1 a comma or the end, 2 a row.
  private expect = 0;
  private starts = new Uint32Array(1024);
  private count = 0;
  private literalOpen = 0;
  private longs = new Uint32Array(64);
  private longCount = 0;
  rowsOpen = -1;
  rowsClose = -1;
  failed = false;

  constructor(private readonly pieces: Pieces) {}

  get done(): boolean {
    return this.failed || this.rowsClose >= 0;
  }

  /** Each row's offset, then the offset of the bracket that closes the rows. */
  rowStarts(): Uint32Array {
    return this.starts.slice(0, this.count);
  }

  /** The opening and closing quotes of each long string literal in the rows, in pairs. */
  longLiterals(): Uint32Array {
    return this.longs.slice(0, this.longCount);
  }

  private push(offset: number): void {
    if (this.count === this.starts.length) this.starts = grown(this.starts);
    this.starts[this.count++] = offset;
  }

  private pushLong(open: number, close: number): void {
    if (this.longCount === this.longs.length) this.longs = grown(this.longs);
    this.longs[this.longCount++] = open;
    this.longs[this.longCount++] = close;
  }

  scan(chunk: AnswerPiece, base: number): void {
    let depth = this.depth;
    let inString = this.inString;
    const n = chunk.length;
    const text = typeof chunk === 'string' ? chunk : undefined;
    const bytes = typeof chunk === 'string' ? undefined : chunk;
    let i = 0;
    if (this.escapeCarried) {
      this.escapeCarried = false;
      i = 1;
    }
    while (i < n) {
      if (inString) {
        // The inner loops run over nearly every byte of the rows.
        if (bytes) {
          for (; i < n; i++) {
            const d = bytes[i];
            if (d === QUOTE) break;
            if (d === BACKSLASH) i++;
          }
        } else {
          for (; i < n; i++) {
            const d = (text as string).charCodeAt(i);
            if (d === QUOTE) break;
            if (d === BACKSLASH) i++;
          }
        }
        if (i >= n) {
          this.escapeCarried = i > n;
          break;
        }
        inString = false;
        if (depth === 1) this.nameOrText(base + i + 1);
        else if (base + i - this.literalOpen - 1 > SHOWN_LITERAL_UNITS) this.pushLong(this.literalOpen, base + i);
        i++;
        continue;
      }
      const c = bytes ? (bytes[i] as number) : (text as string).charCodeAt(i);
      if (c === QUOTE || c === OPEN_BRACKET || c === OPEN_BRACE) {
        if (depth <= 2 && !this.opening(c, base + i, depth)) {
          this.failed = true;
          return;
        }
        if (c === QUOTE) {
          inString = true;
          this.literalOpen = base + i;
        } else depth++;
      } else if (c === CLOSE_BRACKET || c === CLOSE_BRACE) {
        depth--;
        if (depth <= 1 || (depth === 2 && this.inRows)) {
          this.closed(base + i, depth);
          if (this.done) return;
        }
      } else if (depth <= 2 && !isBlank(c) && !this.other(c, depth)) {
        this.failed = true;
        return;
      }
      i++;
    }
    this.depth = depth;
    this.inString = inString;
  }

  private opening(c: number, offset: number, depth: number): boolean {
    if (depth === 0) return c === OPEN_BRACE;
    if (depth === 1) {
      if (this.rowsName === 2) {
        if (c !== OPEN_BRACKET) return false;
        this.inRows = true;
        this.rowsOpen = offset;
      }
      this.rowsName = 0;
      if (c === QUOTE) this.stringStart = offset;
      return true;
    }
    if (!this.inRows) return true;
    if (c !== OPEN_BRACKET || this.expect === 1) return false;
    this.push(offset);
    return true;
  }

  private closed(offset: number, depth: number): void {
    if (depth === 2) {
      this.expect = 1;
    } else if (depth === 1 && this.inRows) {
      if (this.expect === 2) {
        this.failed = true;
        return;
      }
      this.push(offset);
      this.rowsClose = offset;
    } else if (depth <= 0) {
      this.failed = true;
    }
  }

  /** A character at depth 1 or 2 that is not a blank, a quote or a bracket. */
  private other(c: number, depth: number): boolean {
    if (depth === 0) return false;
    if (depth === 1) {
      if (this.rowsName === 2) return false;
      this.rowsName = c === COLON && this.rowsName === 1 ? 2 : 0;
      return true;
    }
    if (!this.inRows) return true;
    if (c !== COMMA || this.expect !== 1) return false;
    this.expect = 2;
    return true;
  }

  /** A string at depth 1 closed just before `end`: a member's name, or a text value. */
  private nameOrText(end: number): void {
    const start = this.stringStart;
    this.rowsName =
      end - start === ROWS_NAME.length + 2 && ROWS_NAME.every((b, k) => this.pieces.byteAt(start + 1 + k) === b)
        ? 1
        : 0;
  }
}

function grown(array: Uint32Array<ArrayBuffer>): Uint32Array<ArrayBuffer> {
  const larger = new Uint32Array(array.length * 2);
  larger.set(array);
  return larger;
}

function clampIndex(index: number | undefined, length: number, otherwise: number): number {
  if (index === undefined) return otherwise;
  const whole = Math.trunc(index) || 0;
  return whole < 0 ? Math.max(0, length + whole) : Math.min(whole, length);
}

const NO_COLUMNS: ReadonlySet<number> = new Set();

/**
 * A row as it is drawn: its values, except that a text of more than
 * SHOWN_TEXT_UNITS characters, anywhere in a value, may be only its first
 * characters (at least that many). `cut` holds the columns of such values;
 * the others are the row's exact values.
 */
export interface ShownRow {
  values: readonly JsonValue[];
  cut: ReadonlySet<number>;
}

/** Rows read from the answer's bytes as they are asked for; positions and ranges as an array's. */
export class TextRows implements RowList {
  private readonly cache = new Map<number, JsonValue[]>();
  private readonly shown = new Map<number, ShownRow>();

  /**
   * `starts` holds each row's offset, then the offset of the bracket that
   * closes the rows; `longs` the quotes around each string literal in them
   * longer than a shown row keeps.
   */
  constructor(
    private readonly pieces: Pieces,
    private readonly starts: Uint32Array,
    private readonly longs: Uint32Array = new Uint32Array(0),
  ) {}

  /** The answer's size, in bytes (or units of text). */
  get size(): number {
    return this.pieces.size;
  }

  get length(): number {
    return this.starts.length - 1;
  }

  /** Where the text of rows `from` up to `to` ends, before the comma that follows. */
  private end(from: number, to: number): number {
    const start = this.starts[from] as number;
    let end = this.starts[to] as number;
    // Back over the comma and blanks before the next row (only blanks before the closing bracket).
    for (let c = this.pieces.byteAt(end - 1); end > start && (isBlank(c) || c === COMMA); ) {
      end--;
      c = this.pieces.byteAt(end - 1);
    }
    return end;
  }

  /** The text of rows `from` up to `to`, separated by their commas. */
  private text(from: number, to: number): string {
    return this.pieces.text(this.starts[from] as number, this.end(from, to));
  }

  private position(index: number): number {
    const whole = Math.trunc(index) || 0;
    const i = whole < 0 ? this.length + whole : whole;
    return i >= 0 && i < this.length ? i : -1;
  }

  private remember(i: number, row: JsonValue[]): JsonValue[] {
    if (this.cache.size >= CACHED_ROWS) this.cache.delete(this.cache.keys().next().value as number);
    this.cache.set(i, row);
    return row;
  }

  /**
   * The row as it is drawn (ShownRow): a long text is read only as far as it
   * is shown, so a row of megabyte values costs what a row of short ones
   * does. A row without long texts is read whole, as `at` reads it.
   */
  shownAt(index: number): ShownRow | undefined {
    const i = this.position(index);
    if (i < 0) return undefined;
    const exact = this.cache.get(i);
    if (exact) return { values: exact, cut: NO_COLUMNS };
    const known = this.shown.get(i);
    if (known) return known;
    const start = this.starts[i] as number;
    const end = this.end(i, i + 1);
    let long = this.firstLong(start);
    if (long >= this.longs.length || (this.longs[long] as number) >= end) {
      return { values: this.remember(i, parseJson(this.pieces.text(start, end)) as JsonValue[]), cut: NO_COLUMNS };
    }
    const parts: string[] = [];
    const cut = new Set<number>();
    let from = start;
    let depth = 0;
    let column = 0;
    for (let at = start; at < end; ) {
      const c = this.pieces.byteAt(at);
      if (c === QUOTE) {
        if (at === this.longs[long]) {
          parts.push(this.pieces.text(from, this.literalCut(at + 1)), '"');
          cut.add(column);
          at = (this.longs[long + 1] as number) + 1;
          from = at;
          long += 2;
          continue;
        }
        const close = this.pieces.stringEnd(at, end);
        if (close < 0) break;
        at = close + 1;
        continue;
      }
      if (c === OPEN_BRACKET || c === OPEN_BRACE) depth++;
      else if (c === CLOSE_BRACKET || c === CLOSE_BRACE) depth--;
      else if (c === COMMA && depth === 1) column++;
      at++;
    }
    parts.push(this.pieces.text(from, end));
    const row: ShownRow = { values: parseJson(parts.join('')) as JsonValue[], cut };
    if (this.shown.size >= CACHED_ROWS) this.shown.delete(this.shown.keys().next().value as number);
    this.shown.set(i, row);
    return row;
  }

  /** The index in `longs` of the first long literal at or after `offset`. */
  private firstLong(offset: number): number {
    let lo = 0;
    let hi = this.longs.length / 2;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if ((this.longs[2 * mid] as number) < offset) lo = mid + 1;
      else hi = mid;
    }
    return 2 * lo;
  }

  /** Where the long string literal whose characters begin at `from` is cut: between characters, past SHOWN_TEXT_UNITS. */
  private literalCut(from: number): number {
    const limit = from + SHOWN_LITERAL_UNITS;
    let at = from;
    while (at < limit) {
      if (this.pieces.byteAt(at) !== BACKSLASH) at++;
      else {
        const escape = this.pieces.byteAt(at + 1) === 0x75 ? 6 : 2; // \uXXXX or \n and the like
        if (at + escape > limit) break;
        at += escape;
      }
    }
    while (this.pieces.continues(at)) at--;
    return at;
  }

  at(index: number): JsonValue[] | undefined {
    const i = this.position(index);
    if (i < 0) return undefined;
    const cached = this.cache.get(i);
    if (cached) return cached;
    const row = parseJson(this.text(i, i + 1)) as JsonValue[];
    // A row of long texts is drawn from its shown form: kept whole, its megabytes would stay with the page.
    return this.holdsLong(i) ? row : this.remember(i, row);
  }

  /** Whether row `i` holds a text longer than a shown row keeps. */
  private holdsLong(i: number): boolean {
    const long = this.firstLong(this.starts[i] as number);
    return long < this.longs.length && (this.longs[long] as number) < this.end(i, i + 1);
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

/** The row at `index` as it is drawn (see ShownRow); a row of an array is its exact values. */
export function shownRow(rows: RowList, index: number): ShownRow | undefined {
  if (rows instanceof TextRows) return rows.shownAt(index);
  const values = rows.at(index);
  return values && { values, cut: NO_COLUMNS };
}

/** The rows' offsets when the answer has a query result's shape, else null. */
function scanRows(pieces: Pieces): RowScanner | null {
  // Offsets are 32-bit; no page holds an answer beyond that anyway.
  if (pieces.size >= 2 ** 32) return null;
  const scanner = new RowScanner(pieces);
  let base = 0;
  for (const chunk of pieces.chunks) {
    scanner.scan(chunk, base);
    if (scanner.done) break;
    base += chunk.length;
  }
  return scanner.failed || scanner.rowsClose < 0 ? null : scanner;
}

/**
 * Reads the answer of a command that answers a query result, given in the
 * pieces it arrived in. From `textRowsFrom` bytes on, its rows stay the
 * answer's text (TextRows); an answer without the result's shape is parsed
 * whole, as any other.
 */
export function readResultAnswer(chunks: readonly AnswerPiece[], textRowsFrom = TEXT_ROWS_FROM): unknown {
  const pieces = new Pieces(chunks.filter((chunk) => chunk.length > 0));
  const scanner = pieces.size >= textRowsFrom ? scanRows(pieces) : null;
  if (scanner) {
    const rest = parseJson(
      pieces.text(0, scanner.rowsOpen + 1) + pieces.text(scanner.rowsClose, pieces.size),
    );
    if (rest !== null && typeof rest === 'object' && !Array.isArray(rest)) {
      return { ...rest, rows: new TextRows(pieces, scanner.rowStarts(), scanner.longLiterals()) };
    }
  }
  return parseJson(pieces.text(0, pieces.size));
}
