// JSON objects as text, their members in the order given. A page object would
// move names that look like indexes ("2023") to the front and drop a member
// named "__proto__", so what is shown, copied and saved is built and read as
// text instead.

import { stringify } from 'lossless-json';
import type { JsonValue } from '../stores/types';

const SPACE = new Set([' ', '\t', '\n', '\r']);
const LITERAL_END = new Set([' ', '\t', '\n', '\r', ',', ':', ']', '}']);

function skipSpace(text: string, at: number): number {
  let i = at;
  while (i < text.length && SPACE.has(text[i] as string)) i++;
  return i;
}

/** Index just past the closing quote of the string that opens at `start`. */
function endOfString(text: string, start: number): number {
  let i = start + 1;
  while (i < text.length) {
    const c = text[i];
    if (c === '\\') i += 2;
    else if (c === '"') return i + 1;
    else i++;
  }
  return text.length;
}

/** Index just past the value that starts at `start`. */
function endOfValue(text: string, start: number): number {
  const c = text[start];
  if (c === '"') return endOfString(text, start);
  if (c !== '{' && c !== '[') {
    let i = start;
    while (i < text.length && !LITERAL_END.has(text[i] as string)) i++;
    return i;
  }
  let depth = 0;
  let i = start;
  while (i < text.length) {
    const d = text[i];
    if (d === '"') {
      i = endOfString(text, i);
      continue;
    }
    if (d === '{' || d === '[') depth++;
    else if (d === '}' || d === ']') {
      depth--;
      if (depth === 0) return i + 1;
    }
    i++;
  }
  return text.length;
}

/**
 * Valid JSON text laid out again: `indent` spaces a level, or compact for 0.
 * Member order, names, string escapes and number digits stay as written.
 */
export function reindentJson(text: string, indent: number): string {
  const pad = (depth: number) => (indent > 0 ? '\n' + ' '.repeat(indent * depth) : '');
  let out = '';
  let depth = 0;
  let i = 0;
  while (i < text.length) {
    const c = text[i] as string;
    if (SPACE.has(c)) {
      i++;
    } else if (c === '"') {
      const end = endOfString(text, i);
      out += text.slice(i, end);
      i = end;
    } else if (c === '{' || c === '[') {
      const next = skipSpace(text, i + 1);
      if (text[next] === (c === '{' ? '}' : ']')) {
        out += c + text[next];
        i = next + 1;
      } else {
        depth++;
        out += c + pad(depth);
        i++;
      }
    } else if (c === '}' || c === ']') {
      depth--;
      out += pad(depth) + c;
      i++;
    } else if (c === ',') {
      out += ',' + pad(depth);
      i++;
    } else if (c === ':') {
      out += indent > 0 ? ': ' : ':';
      i++;
    } else {
      const end = endOfValue(text, i);
      out += text.slice(i, end);
      i = end;
    }
  }
  return out;
}

/** The members of valid JSON text holding an object: names and value texts, in text order; undefined for any other value. */
export function objectMembers(text: string): Array<[string, string]> | undefined {
  let i = skipSpace(text, 0);
  if (text[i] !== '{') return undefined;
  const members: Array<[string, string]> = [];
  i = skipSpace(text, i + 1);
  while (text[i] === '"') {
    const nameEnd = endOfString(text, i);
    const name = JSON.parse(text.slice(i, nameEnd)) as string;
    const start = skipSpace(text, skipSpace(text, nameEnd) + 1);
    const end = endOfValue(text, start);
    members.push([name, text.slice(start, end)]);
    i = skipSpace(text, end);
    if (text[i] === ',') i = skipSpace(text, i + 1);
  }
  return members;
}

/** An object of these members, in this order, indented by two spaces. */
export function membersText(members: ReadonlyArray<readonly [string, JsonValue]>): string {
  if (members.length === 0) return '{}';
  const lines = members.map(([name, value]) => `  ${JSON.stringify(name)}: ${(stringify(value, null, 2) ?? 'null').replace(/\n/g, '\n  ')}`);
  return `{\n${lines.join(',\n')}\n}`;
}

/** Compact object text from members whose values are JSON text already. */
export function objectText(members: ReadonlyArray<readonly [string, string]>): string {
  return `{${members.map(([name, value]) => `${JSON.stringify(name)}:${value}`).join(',')}}`;
}
