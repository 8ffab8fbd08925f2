// JSON text of the host's answers, read so that numbers a double cannot hold
// exactly (integers beyond 2^53, long decimals), and decimals written other
// than as the host writes a double (a document's 2.50), stay LosslessNumber
// with their digits, and are written back with those digits.
//
// The native parser is an order of magnitude faster than a lossless one, so it
// reads every answer whose number literals all fit a double. A literal can only
// fail to fit when it has more than 15 digits or an exponent; those few are
// tested one by one. When some do not fit, they are handed to the native parser
// as marked strings and turned back into LosslessNumber after it.

import { LosslessNumber, isSafeNumber, parse, stringify } from 'lossless-json';
import type { JsonValue } from '../stores/types';

const QUOTE = 0x22;
const BACKSLASH = 0x5c;
const MINUS = 0x2d;
const PLUS = 0x2b;
const DOT = 0x2e;
const ZERO = 0x30;
const NINE = 0x39;
const LOWER_E = 0x65;
const UPPER_E = 0x45;

// A control character cannot stand unescaped in JSON text, so a parsed string
// begins with it only when the text wrote it as this escape.
const MARK_ESCAPE = '\\u0001';

/** Whether the literal reads back as the same number, as the lossless parser decides. */
function fitsDouble(literal: string): boolean {
  const value = Number(literal);
  if (Number.isInteger(value) && !Number.isSafeInteger(value)) return false;
  // Most long literals are a double's own shortest form; the full test is for the rest.
  return String(value) === literal || isSafeNumber(literal);
}

/**
 * The text the host's writer gives a double: its shortest digits, positional
 * from 0.00001 up to 16 whole digits (3.0, 2.5, 0.00001), else with an
 * exponent (1e16, 1.5e-7); -0.0 for negative zero.
 */
function writtenForm(value: number): string {
  if (Object.is(value, -0)) return '-0.0';
  const scientific = value.toExponential(); // shortest digits: "-1.234e+33"
  const sign = value < 0 ? '-' : '';
  const e = scientific.indexOf('e');
  const digits = scientific.slice(sign.length, e).replace('.', '');
  const exponent = Number(scientific.slice(e + 1));
  const whole = exponent + 1;
  if (digits.length <= whole && whole <= 16) return `${sign}${digits}${'0'.repeat(whole - digits.length)}.0`;
  if (whole > 0 && whole <= 16) return `${sign}${digits.slice(0, whole)}.${digits.slice(whole)}`;
  if (whole > -5 && whole <= 0) return `${sign}0.${'0'.repeat(-whole)}${digits}`;
  return `${sign}${scientific.slice(sign.length, e)}e${exponent}`;
}

/**
 * Whether a number literal keeps its digits as written: an integer a double
 * cannot hold, or a decimal the host's writer never writes for a double, so
 * one a server's document carries (jsonb writes numeric as 2.50).
 */
export function keepsDigits(literal: string): boolean {
  if (!/[.eE]/.test(literal)) return !fitsDouble(literal);
  const value = Number(literal);
  if (!Number.isFinite(value) || (Number.isInteger(value) && !Number.isSafeInteger(value))) return true;
  return writtenForm(value) !== literal;
}

/** Index just past the closing quote of the string that opens at `start`. */
function endOfString(text: string, start: number): number {
  let at = start + 1;
  for (;;) {
    const close = text.indexOf('"', at);
    if (close < 0) return text.length;
    let backslashes = 0;
    for (let k = close - 1; text.charCodeAt(k) === BACKSLASH; k--) backslashes++;
    if (backslashes % 2 === 0) return close + 1;
    at = close + 1;
  }
}

/** Start and end offsets, in pairs, of the number literals outside strings that a double cannot hold. */
export function unfitNumberSpans(text: string): number[] {
  const spans: number[] = [];
  const n = text.length;
  let i = 0;
  while (i < n) {
    const c = text.charCodeAt(i);
    if (c === QUOTE) {
      i = endOfString(text, i);
    } else if (c === MINUS || (c >= ZERO && c <= NINE)) {
      const start = i;
      let digits = 0;
      let exponent = false;
      let dot = false;
      for (; i < n; i++) {
        const d = text.charCodeAt(i);
        if (d >= ZERO && d <= NINE) digits++;
        else if (d === LOWER_E || d === UPPER_E) exponent = true;
        else if (d === DOT) dot = true;
        else if (d !== MINUS && d !== PLUS) break;
      }
      // A decimal of 15 digits at most, without trailing zeros and not below
      // 0.00001, is the writer's own form; only the others are tested.
      const maybeWritten =
        !dot || (text.charCodeAt(i - 1) !== ZERO && !text.startsWith('0.00000', c === MINUS ? start + 1 : start));
      if ((digits > 15 || exponent || !maybeWritten) && keepsDigits(text.slice(start, i))) spans.push(start, i);
    } else {
      i++;
    }
  }
  return spans;
}

function reviveMarked(value: unknown): unknown {
  if (typeof value === 'string') {
    return value.charCodeAt(0) === 1 ? new LosslessNumber(value.slice(1)) : value;
  }
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i++) {
      const item: unknown = value[i];
      if (typeof item === 'object' || typeof item === 'string') value[i] = reviveMarked(item);
    }
    return value;
  }
  if (value !== null && typeof value === 'object') {
    const record = value as Record<string, unknown>;
    for (const key of Object.keys(record)) {
      const item = record[key];
      if (typeof item === 'object' || typeof item === 'string') record[key] = reviveMarked(item);
    }
  }
  return value;
}

/** The lossless parser alone: slow, the reference the faster roads must equal. */
export function parseJsonLossless(text: string): JsonValue {
  return parse(text, null, (value: string) =>
    keepsDigits(value) ? new LosslessNumber(value) : Number(value),
  ) as JsonValue;
}

/** Parses JSON text; integers and decimals a double cannot hold exactly stay LosslessNumber. */
export function parseJson(text: string): JsonValue {
  const spans = unfitNumberSpans(text);
  if (spans.length === 0) return JSON.parse(text) as JsonValue;
  if (text.includes(MARK_ESCAPE)) return parseJsonLossless(text);
  const parts: string[] = [];
  let from = 0;
  for (let k = 0; k < spans.length; k += 2) {
    const start = spans[k] as number;
    const end = spans[k + 1] as number;
    parts.push(text.slice(from, start), `"${MARK_ESCAPE}`, text.slice(start, end), '"');
    from = end;
  }
  parts.push(text.slice(from));
  return reviveMarked(JSON.parse(parts.join(''))) as JsonValue;
}

/** JSON text sent as it is written: an object's member order and names survive no page object. */
export class RawJson {
  constructor(readonly text: string) {}
}

/**
 * Writes JSON text; LosslessNumber values are written with their exact digits.
 * A RawJson value, or one member of an object that is (a command's argument), is written as its text.
 */
export function toJsonText(value: unknown): string {
  if (value instanceof RawJson) return value.text;
  if (value !== null && typeof value === 'object' && !Array.isArray(value)) {
    const entries = Object.entries(value);
    if (entries.some(([, member]) => member instanceof RawJson)) {
      const members = entries.filter(([, member]) => member !== undefined);
      return `{${members.map(([name, member]) => `${JSON.stringify(name)}:${toJsonText(member)}`).join(',')}}`;
    }
  }
  return stringify(value) ?? 'null';
}
