import { LosslessNumber } from 'lossless-json';
import { describe, expect, it } from 'vitest';
import { SHOWN_CELL_CHARS, cellTextPrefix } from '../results/cellValues';
import type { JsonValue, RowList } from '../stores/types';
import { parseJson } from './jsonText';
import { type AnswerPiece, ROW_BLOCK, SHOWN_TEXT_UNITS, TextRows, readResultAnswer, shownRow } from './resultText';

/** The value with every number tagged by its form, so Number and LosslessNumber never compare equal. */
function tagged(value: unknown): unknown {
  if (value instanceof LosslessNumber) return { lossless: value.value };
  if (typeof value === 'number') return { number: Object.is(value, -0) ? '-0' : String(value) };
  if (Array.isArray(value)) return value.map(tagged);
  if (value !== null && typeof value === 'object') {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, tagged(v)]));
  }
  return value;
}

type Form = 'bytes' | 'texts' | 'mixed';

/**
 * The answer in pieces of `size` (all in one when size is 0): its bytes as a
 * body arrives, or its text as the window hands it over (cut by UTF-16 units,
 * so a pair may be split), or texts and bytes in turn (cut between characters).
 */
function piecesOf(text: string, size = 0, form: Form = 'bytes'): AnswerPiece[] {
  const encoder = new TextEncoder();
  const whole = form === 'bytes' ? encoder.encode(text) : text;
  if (size === 0) return [whole];
  const out: AnswerPiece[] = [];
  for (let at = 0; at < whole.length; ) {
    let end = Math.min(at + size, whole.length);
    if (form === 'mixed' && /[\udc00-\udfff]/.test(text.charAt(end))) end++;
    const piece = whole.slice(at, end);
    out.push(form === 'mixed' && out.length % 2 === 1 ? encoder.encode(piece as string) : piece);
    at = end;
  }
  return out;
}

const FORMS: Form[] = ['bytes', 'texts', 'mixed'];

/** Every answer keeps its rows as text, however small. */
const asText = (text: string, size = 0, form: Form = 'bytes') =>
  readResultAnswer(piecesOf(text, size, form), 0) as { rows: RowList } & Record<string, unknown>;

// One byte a piece splits every escape, character and bracket from what follows it.
const PIECE_SIZES = [0, 1, 2, 3, 7];

const ANSWERS: [string, string][] = [
  ['compact rows', '{"columns":[{"name":"id"}],"rows":[[1,"a"],[2,null],[3,true]],"affectedRows":0,"executionTimeMs":4}'],
  ['brackets, braces and quotes inside strings', '{"rows":[["a]b","}","\\"]","[{"],[{"k":"]}"},["x",[1,[2]]]],[""]]}'],
  ['escaped backslashes before a closing quote', '{"rows":[["\\\\","x\\\\\\\\"],["\\\\\\"]"]]}'],
  ['text outside ASCII and escapes of it', '{"rows":[["é ✓ 😀","\\u00e9\\ud83d\\ude00"],["São Paulo"]]}'],
  ['numbers a double cannot hold', '{"rows":[[9223372036854775807,3.14159265358979323846],[-18446744073709551615,0.5]]}'],
  ['blanks between every token', '{ "columns" : [ ] ,\n "rows" : [\n  [ 1 , "a" ] ,\r\n\t[ 2 ]\n ] , "affectedRows" : 1 }'],
  ['no rows', '{"columns":[],"rows":[],"affectedRows":0,"executionTimeMs":0}'],
  ['rows not the first member, a column named rows', '{"affectedRows":2,"columns":[{"name":"rows"}],"rows":[["rows"],[[]]]}'],
  ['a row without values', '{"rows":[[],[1],[]]}'],
];

describe('rows kept as the answer text', () => {
  it.each(
    ANSWERS.flatMap(([name, text]) =>
      FORMS.flatMap((form) => PIECE_SIZES.map((size) => [name, form, size, text] as const)),
    ),
  )(
    'read as the whole text is parsed: %s, as %s in pieces of %i',
    (_name, form, size, text) => {
      const whole = parseJson(text) as { rows: unknown[][] } & Record<string, unknown>;
      const answer = asText(text, size, form);
      expect(answer.rows).toBeInstanceOf(TextRows);
      const n = whole.rows.length;
      expect(answer.rows.length).toBe(n);
      expect(Object.keys(answer)).toEqual(Object.keys(whole));
      expect(tagged({ ...answer, rows: [] })).toEqual(tagged({ ...whole, rows: [] }));
      for (let i = 0; i < n; i++) expect(tagged(answer.rows.at(i))).toEqual(tagged(whole.rows[i]));
      expect(tagged([...answer.rows])).toEqual(tagged(whole.rows));
      for (const [from, to] of [[0, n], [1, n], [0, 1], [n - 1, n], [-2, undefined], [2, 1], [0, n + 5]] as const) {
        expect(tagged(answer.rows.slice(from, to))).toEqual(tagged(whole.rows.slice(from, to)));
      }
    },
  );

  it('finds rows by position as an array does', () => {
    const rows = asText('{"rows":[[0],[1],[2]]}').rows;
    expect([-1, -3, 1.7, 3, -4].map((i) => rows.at(i)?.[0])).toEqual([2, 0, 1, undefined, undefined]);
    expect(rows.slice()).toEqual([[0], [1], [2]]);
  });

  it('gives a row on screen as the same object each time it is asked for', () => {
    const rows = asText('{"rows":[[{"k":1}],[2]]}').rows;
    expect(rows.at(0)).toBe(rows.at(0));
  });

  it('walks every row in blocks, across the ends of blocks', () => {
    const n = ROW_BLOCK * 2 + 3;
    const values = Array.from({ length: n }, (_, i) => [i, `r${i}`]);
    const rows = asText(JSON.stringify({ rows: values })).rows;
    expect([...rows]).toEqual(values);
    expect(rows.slice(ROW_BLOCK - 1, ROW_BLOCK + 1)).toEqual(values.slice(ROW_BLOCK - 1, ROW_BLOCK + 1));
  });
});

describe('answers read whole', () => {
  it('keeps the rows of an answer below the size as an array', () => {
    const text = '{"columns":[],"rows":[[1]],"affectedRows":0}';
    const answer = readResultAnswer(piecesOf(text), text.length + 1) as { rows: unknown };
    expect(answer.rows).toEqual([[1]]);
    expect(Array.isArray(answer.rows)).toBe(true);
  });

  it.each<[string, string]>([
    ['rows that are not arrays', '{"rows":[1,[2]]}'],
    ['rows that are null', '{"columns":[],"rows":null}'],
    ['rows written as a text', '{"rows":"[[1]]","columns":[]}'],
    ['no rows member', '{"columns":[]}'],
    ['a text that is not an object', '"Invalid input: no such table"'],
    ['an array', '[[1],[2]]'],
  ])('parses an answer of another shape as it is: %s', (_name, text) => {
    for (const form of FORMS) {
      for (const size of PIECE_SIZES) {
        expect(tagged(readResultAnswer(piecesOf(text, size, form), 0))).toEqual(tagged(parseJson(text)));
      }
    }
  });

  it.each<[string, string]>([
    ['a row that is not closed', '{"rows":[[1,2]'],
    ['a string that is not closed', '{"rows":[["a]]}'],
    ['a comma after the last row', '{"rows":[[1],]}'],
    ['rows without a comma between them', '{"rows":[[1][2]]}'],
    ['a member after the rows that is not JSON', '{"rows":[[1]],"affectedRows":}'],
  ])('refuses text that is not JSON: %s', (_name, text) => {
    for (const form of FORMS) {
      for (const size of PIECE_SIZES) expect(() => readResultAnswer(piecesOf(text, size, form), 0)).toThrow();
    }
  });
});

/** Whether `shown` is `whole` but for texts cut to a start of at least SHOWN_TEXT_UNITS characters. */
function isShownFormOf(shown: unknown, whole: unknown): boolean {
  if (typeof whole === 'string') {
    return shown === whole || (typeof shown === 'string' && shown.length >= SHOWN_TEXT_UNITS && whole.startsWith(shown));
  }
  if (Array.isArray(whole)) {
    return Array.isArray(shown) && shown.length === whole.length && whole.every((v, i) => isShownFormOf(shown[i], v));
  }
  if (whole !== null && typeof whole === 'object' && !(whole instanceof LosslessNumber)) {
    if (shown === null || typeof shown !== 'object') return false;
    // A long member name may be cut too.
    const members = Object.entries(whole);
    const shownMembers = Object.entries(shown);
    return (
      members.length === shownMembers.length &&
      members.every(([name, value], k) => {
        const [shownName, shownValue] = shownMembers[k] as [string, unknown];
        return isShownFormOf(shownName, name) && isShownFormOf(shownValue, value);
      })
    );
  }
  return JSON.stringify(tagged(shown)) === JSON.stringify(tagged(whole));
}

// Long texts as JSON writes them; each filler shifts where a cut near a fixed count of units falls.
const LONG = 5000;
const longText = (unit: string, filler: number) => `"${'a'.repeat(filler)}${unit.repeat(LONG)}"`;
const LONG_ROWS: [string, string][] = [
  ['plain letters', `[1,${longText('r', 0)},"string"]`],
  ...[0, 1, 2, 3, 4, 5].map((f): [string, string] => [`escapes of six units, shifted ${f}`, `["k",${longText('\\u00e9', f)}]`]),
  ...[0, 1].map((f): [string, string] => [`escapes of two units, shifted ${f}`, `["k",${longText('\\n\\"\\\\', f)}]`]),
  ...[0, 1, 2, 3].map((f): [string, string] => [`characters of two to four bytes, shifted ${f}`, `["k",${longText('é✓😀', f)}]`]),
  ...[0, 3, 6, 9].map((f): [string, string] => [`pairs written as escapes, shifted ${f}`, `["k",${longText('\\ud83d\\ude00', f)}]`]),
  ['NUL written as escapes', `["k",${longText('\\u0000', 1)}]`],
  ['big numbers beside', `[9223372036854775807,${longText('x', 0)},-18446744073709551615,3.14159265358979323846]`],
  ['brackets, commas and quotes in texts before it', `["a,b]","{\\"",${longText('y', 0)},[",",{"k":"]"}]]`],
  ['nested in objects and arrays', `[{"a":{"b":${longText('z', 0)},"c":[1,${longText('w', 2)}]},"n":12345678901234567890},"tail"]`],
  ['a long member name', `[{${longText('m', 0)}:1,"b":2},3]`],
  ['two long texts in two columns', `[${longText('p', 0)},0,${longText('q', 1)}]`],
  ['a text just long enough to stay whole', `["k","${'s'.repeat(SHOWN_TEXT_UNITS)}"]`],
];

describe('rows as they are drawn', () => {
  it.each(
    LONG_ROWS.flatMap(([name, row]) =>
      FORMS.flatMap((form) => [0, 1, 7, 1000].map((size) => [name, form, size, row] as const)),
    ),
  )('long texts cut to their start, the rest exact: %s, as %s in pieces of %i', (name, form, size, row) => {
    const text = `{"columns":[],"rows":[["before"],${row},[2]],"affectedRows":0}`;
    const whole = (parseJson(text) as { rows: JsonValue[][] }).rows[1] as JsonValue[];
    const rows = asText(text, size, form).rows;
    const shown = shownRow(rows, 1);
    expect(shown).toBeDefined();
    const { values, cut } = shown as NonNullable<typeof shown>;
    expect(values.length).toBe(whole.length);
    expect(cut.size > 0).toBe(!name.endsWith('to stay whole'));
    values.forEach((value, c) => {
      if (!cut.has(c)) expect(tagged(value)).toEqual(tagged(whole[c]));
      expect(isShownFormOf(value, whole[c])).toBe(true);
      // What the grid draws of it is what it draws of the whole value.
      expect(cellTextPrefix(value, SHOWN_CELL_CHARS + 1)).toBe(cellTextPrefix(whole[c], SHOWN_CELL_CHARS + 1));
    });
    // The whole value is still there for whatever needs it.
    expect(tagged(rows.at(1))).toEqual(tagged(whole));
    expect(shownRow(rows, 0)?.values).toEqual(['before']);
  });

  it('cuts only the columns that hold a long text', () => {
    const rows = asText(`{"rows":[["a,]",${longText('r', 0)},{"j":[1,2],"k":${longText('s', 0)}},"x"]]}`).rows;
    expect([...(shownRow(rows, 0)?.cut ?? [])]).toEqual([1, 2]);
  });

  it('gives a row without long texts as the row itself, and a row of an array as it is', () => {
    const rows = asText('{"rows":[[{"k":1},"short"]]}').rows;
    const shown = shownRow(rows, 0);
    expect(shown?.cut.size).toBe(0);
    expect(shown?.values).toBe(rows.at(0));
    const array = [[1], [2]];
    expect(shownRow(array, -1)).toEqual({ values: [2], cut: new Set() });
    expect(shownRow(array, 2)).toBeUndefined();
    expect(shownRow(rows, 1)).toBeUndefined();
  });

  it('keeps no row of long texts whole: read whole, it is drawn cut again and read again when asked for', () => {
    const rows = asText(`{"rows":[[${longText('r', 0)}],["short"]]}`).rows;
    const whole = rows.at(0);
    expect(shownRow(rows, 0)?.cut.size).toBe(1);
    expect(rows.at(0)).not.toBe(whole);
    expect(tagged(rows.at(0))).toEqual(tagged(whole));
    expect(rows.at(1)).toBe(rows.at(1));
  });

  it('keeps each shown row while it is asked for again', () => {
    const rows = asText(`{"rows":[[${longText('r', 0)}]]}`).rows;
    expect(shownRow(rows, 0)).toBe(shownRow(rows, 0));
  });
});
