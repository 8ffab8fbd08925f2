// A query result's answer whose rows stay its bytes. Parsed, a million rows
// cost several times their text (an array per row, a value per cell) and
// most of a second or two to build; the grid shows a few dozen at a time, and
// copy, export and the filters walk them a block at a time. One scan of the
// bytes notes where each row starts; a row is parsed, as every answer is, when
// it is asked for. The bytes stay UTF-8 and in the pieces they arrived in:
// copied into one buffer, the answer is held twice until the pieces are
// collected, which WebKit does only after the call. The window hands a large
// answer over as texts instead (some pieces may still be bytes); they are
// read the same way, offsets counting UTF-16 units within a text (no
// structural character is ever part of a wider one in either form).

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

  private push(offset: number): void {
    if (this.count === this.starts.length) {
      const grown = new Uint32Array(this.count * 2);
      grown.set(this.starts);
      this.starts = grown;
    }
    this.starts[this.count++] = offset;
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
        i++;
        continue;
      }
      const c = bytes ? (bytes[i] as number) : (text as string).charCodeAt(i);
      if (c === QUOTE || c === OPEN_BRACKET || c === OPEN_BRACE) {
        if (depth <= 2 && !this.opening(c, base + i, depth)) {
          this.failed = true;
          return;
        }
        if (c === QUOTE) inString = true;
        else depth++;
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

function clampIndex(index: number | undefined, length: number, otherwise: number): number {
  if (index === undefined) return otherwise;
  const whole = Math.trunc(index) || 0;
  return whole < 0 ? Math.max(0, length + whole) : Math.min(whole, length);
}

/** Rows read from the answer's bytes as they are asked for; positions and ranges as an array's. */
export class TextRows implements RowList {
  private readonly cache = new Map<number, JsonValue[]>();

  /** `starts` holds each row's offset, then the offset of the bracket that closes the rows. */
  constructor(
    private readonly pieces: Pieces,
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
    for (let c = this.pieces.byteAt(end - 1); end > start && (isBlank(c) || c === COMMA); ) {
      end--;
      c = this.pieces.byteAt(end - 1);
    }
    return this.pieces.text(start, end);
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
      return { ...rest, rows: new TextRows(pieces, scanner.rowStarts()) };
    }
  }
  return parseJson(pieces.text(0, pieces.size));
}
