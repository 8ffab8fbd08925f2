// The one rule that turns a cell value into text (grid, search, widths, copies)
// and the one that turns typed text back into the value sent for a cell. JSON
// text is read and written losslessly, so big numbers keep their digits here too.

import { LosslessNumber, isLosslessNumber, stringify } from 'lossless-json';
import { parseJson, toJsonText } from '../bridge/jsonText';
import type { JsonObject, JsonValue } from '../stores/types';
import { reindentJson } from './jsonMembers';

/** A JSON number as the page holds it: a double, or a LosslessNumber keeping its digits. */
export function isJsonNumber(value: unknown): value is number | LosslessNumber {
  return typeof value === 'number' || isLosslessNumber(value);
}

export function isPlainObject(value: unknown): value is JsonObject {
  return value !== null && typeof value === 'object' && !Array.isArray(value) && !isLosslessNumber(value);
}

/** The marker a MongoDB row carries for a field its document lacks. */
export function isAbsentMarker(value: unknown): boolean {
  if (!isPlainObject(value)) return false;
  const keys = Object.keys(value);
  return keys.length === 1 && keys[0] === '$undefined' && value.$undefined === true;
}

export function cellText(value: JsonValue | undefined): string {
  if (value === null || value === undefined) return '';
  if (typeof value === 'string') return value;
  if (isLosslessNumber(value)) return value.value;
  if (typeof value === 'object') {
    if (isAbsentMarker(value)) return '';
    try {
      return toJsonText(value);
    } catch {
      return String(value);
    }
  }
  return String(value);
}

/**
 * How many characters of a cell's text the grid draws and measures. A cell is
 * at most 500 px wide, so this is more than any cell shows; laying out the
 * megabytes of a large value would hold the page for seconds. The whole value
 * stays for copies, the editors, the quick filter and exports.
 */
export const SHOWN_CELL_CHARS = 500;

/** The first `limit` characters of `cellText(value)`, without writing the rest of a large value. */
/**
 * The text as a string of its own. The engine makes a slice of a long string
 * a view of the whole: a cell's prefix kept by a render or a title would keep
 * the megabytes of its value with it.
 */
export const ownCopy = (text: string): string => JSON.parse(JSON.stringify(text)) as string;

export function cellTextPrefix(value: JsonValue | undefined, limit = SHOWN_CELL_CHARS): string {
  if (typeof value === 'string') return value.length > limit ? value.slice(0, limit) : value;
  if (value === null || typeof value !== 'object' || isLosslessNumber(value) || isAbsentMarker(value)) {
    return cellText(value).slice(0, limit);
  }
  let out = '';
  // Compact JSON as toJsonText writes it, up to the limit; false once it is reached.
  const write = (v: JsonValue): boolean => {
    if (out.length >= limit) return false;
    if (v === null || typeof v === 'boolean' || typeof v === 'number') out += String(v);
    else if (typeof v === 'string') {
      // Cut past the limit: what the cut changes (the closing quote) falls beyond it.
      const room = limit - out.length;
      out += JSON.stringify(v.length > room ? v.slice(0, room + 1) : v);
    } else if (isLosslessNumber(v)) out += v.value;
    else if (Array.isArray(v)) {
      out += '[';
      for (let i = 0; i < v.length; i++) {
        if (i > 0) out += ',';
        if (!write(v[i] as JsonValue)) return false;
      }
      out += ']';
    } else {
      out += '{';
      let first = true;
      for (const [key, member] of Object.entries(v)) {
        if (!first) out += ',';
        first = false;
        out += `${JSON.stringify(key)}:`;
        if (!write(member)) return false;
      }
      out += '}';
    }
    return out.length < limit;
  };
  write(value);
  return out.length > limit ? out.slice(0, limit) : out;
}

/** Edited text as it is sent: the empty text and "null" in any letter case are null; all else stays text. */
export function textToCellValue(text: string): string | null {
  return text === '' || text.toLowerCase() === 'null' ? null : text;
}

export function meansNull(text: string): boolean {
  return textToCellValue(text) === null;
}

/** JSON text indented by two spaces. */
export function indentedJson(value: unknown): string {
  return stringify(value, null, 2) ?? 'null';
}

/** The value of JSON text that begins with a brace or a bracket, or undefined. */
function parseStructured(text: string): { value: JsonValue } | undefined {
  const trimmed = text.trim();
  if (!trimmed.startsWith('{') && !trimmed.startsWith('[')) return undefined;
  try {
    return { value: parseJson(trimmed) };
  } catch {
    return undefined;
  }
}

/** The text laid out with two spaces a level when it is structured JSON; order, names and digits as written. */
export function prettyPrintIfJson(text: string): { formatted: string; isJson: boolean } {
  const parsed = parseStructured(text);
  return parsed ? { formatted: reindentJson(text.trim(), 2), isJson: true } : { formatted: text, isJson: false };
}

/** Whether the trimmed text begins with a brace or a bracket and parses as JSON. */
export function isJsonText(text: string): boolean {
  return parseStructured(text) !== undefined;
}

export type ExtendedJsonKind = 'oid' | 'date' | 'decimal';

const EXTENDED_KINDS: ReadonlyArray<readonly [string, ExtendedJsonKind]> = [
  ['$oid', 'oid'],
  ['$date', 'date'],
  ['$numberDecimal', 'decimal'],
];

export function extendedJsonScalar(value: unknown): { kind: ExtendedJsonKind; value: string } | undefined {
  if (!isPlainObject(value)) return undefined;
  const keys = Object.keys(value);
  if (keys.length !== 1) return undefined;
  for (const [member, kind] of EXTENDED_KINDS) {
    const inner = value[member];
    if (keys[0] === member && typeof inner === 'string') return { kind, value: inner };
  }
  return undefined;
}

/** What a field's copy button copies. */
export function fieldCopyText(value: JsonValue): string {
  const scalar = extendedJsonScalar(value);
  if (scalar) return scalar.value;
  if (value === null) return 'null';
  if (typeof value === 'object' && !isLosslessNumber(value)) return indentedJson(value);
  return cellText(value);
}

/** The compact JSON text of a value when it is at most `limit` characters, else undefined. */
export function boundedJsonText(value: JsonValue, limit = 20_000): string | undefined {
  const text = toJsonText(value);
  return text.length <= limit ? text : undefined;
}
