import { LosslessNumber } from 'lossless-json';
import { describe, expect, it } from 'vitest';
import { parseJson } from '../bridge/jsonText';
import type { ColumnInfo, JsonValue, QueryResult } from '../stores/types';
import { buildExportText, exportPieces, resultToCsv, resultToJson } from './exportFormats';

const col = (name: string): ColumnInfo => ({ name, dataType: 'text', isNullable: true, isPrimaryKey: false });
const result = (names: string[], rows: JsonValue[][]): QueryResult => ({
  columns: names.map(col),
  rows,
  affectedRows: 0,
  executionTimeMs: 0,
});
const one = (value: JsonValue) => result(['v'], [[value]]);

describe('CSV fields', () => {
  it.each<[string, JsonValue, string]>([
    ['plain text stays bare', 'abc', 'abc'],
    ['a comma is quoted', 'Doe, John', '"Doe, John"'],
    ['double quotes are doubled', 'a"b', '"a""b"'],
    ['a line feed is quoted and kept', 'a\nb', '"a\nb"'],
    ['a carriage return alone is quoted', 'a\rb', '"a\rb"'],
    ['null is an empty field', null, ''],
    ['an empty text is an empty field', '', ''],
    ['numbers in their shortest form', 0.1, '0.1'],
    ['a negative integer', -42, '-42'],
    ['a big integer keeps every digit', new LosslessNumber('18446744073709551615'), '18446744073709551615'],
    ['a long decimal keeps every digit', new LosslessNumber('3.14159265358979323846'), '3.14159265358979323846'],
    ['booleans as words', true, 'true'],
    ['an object as compact JSON, then quoted', { a: 1, b: [true, null] }, '"{""a"":1,""b"":[true,null]}"'],
    ['an array with one member needs no quotes', [1], '[1]'],
    ['the absent-field marker is an empty field', { $undefined: true }, ''],
    ['text outside ASCII as it is', 'São Paulo', 'São Paulo'],
  ])('%s', (_name, value, field) => {
    expect(resultToCsv(one(value))).toBe(`v\r\n${field}`);
  });

  it('quotes header names by the same rule', () => {
    expect(resultToCsv(result(['a,b', 'c"', 'd\re'], []))).toBe('"a,b","c""","d\re"');
  });
});

describe('CSV files', () => {
  it.each<[string, QueryResult, string]>([
    ['columns without rows give the header alone', result(['id', 'name'], []), 'id,name'],
    ['no columns give an empty file', result([], []), ''],
    [
      'lines end in CR LF, the last without one',
      result(['id', 'name'], [[1, 'a'], [2, null]]),
      'id,name\r\n1,a\r\n2,',
    ],
    ['a short row leaves its missing fields empty', result(['a', 'b', 'c'], [[1]]), 'a,b,c\r\n1,,'],
  ])('%s', (_name, input, text) => {
    expect(resultToCsv(input)).toBe(text);
  });
});

describe('JSON files', () => {
  it.each<[string, QueryResult, string]>([
    ['no rows give an empty array', result(['id'], []), '[]'],
    ['no columns and no rows give an empty array', result([], []), '[]'],
    [
      'rows are objects indented by two spaces',
      result(['id', 'name', 'gone'], [[1, 'a', null], [2, '', true]]),
      '[\n  {\n    "id": 1,\n    "name": "a",\n    "gone": null\n  },\n  {\n    "id": 2,\n    "name": "",\n    "gone": true\n  }\n]',
    ],
    [
      'a shared name stays at its first place with the last value',
      result(['id', 'x', 'id'], [[1, 2, 3]]),
      '[\n  {\n    "id": 3,\n    "x": 2\n  }\n]',
    ],
    [
      'names that look like indexes keep the column order',
      result(['b', '1'], [['x', 'y']]),
      '[\n  {\n    "b": "x",\n    "1": "y"\n  }\n]',
    ],
    ['a name __proto__ is an ordinary member', result(['__proto__'], [[1]]), '[\n  {\n    "__proto__": 1\n  }\n]'],
    [
      'nested values are expanded at their depth; empty ones stay short',
      result(['doc'], [[{ a: [1, { b: 'c' }], e: [], o: {} }]]),
      '[\n  {\n    "doc": {\n      "a": [\n        1,\n        {\n          "b": "c"\n        }\n      ],\n      "e": [],\n      "o": {}\n    }\n  }\n]',
    ],
    [
      'big integers keep their digits; the absent-field marker stays an object',
      result(['n', 'm'], [[new LosslessNumber('-9223372036854775808'), { $undefined: true }]]),
      '[\n  {\n    "n": -9223372036854775808,\n    "m": {\n      "$undefined": true\n    }\n  }\n]',
    ],
    [
      'texts are escaped as JSON requires, other characters as they are',
      result(['t'], [['"\\\n\u0001é']]),
      '[\n  {\n    "t": "\\"\\\\\\n\\u0001é"\n  }\n]',
    ],
    ['a row without columns is an empty object', result([], [[]]), '[\n  {}\n]'],
  ])('%s', (_name, input, text) => {
    expect(resultToJson(input)).toBe(text);
  });
});

describe('large results', () => {
  it('pieces join to the same text whatever their size', () => {
    const input = result(['id', 'v'], Array.from({ length: 23 }, (_, i) => [i, `r${i},`]));
    for (const format of ['csv', 'json'] as const) {
      const whole = [...exportPieces(format, input, 1000)].join('');
      expect([...exportPieces(format, input, 4)].join('')).toBe(whole);
      expect([...exportPieces(format, input, 1)].join('')).toBe(whole);
    }
  });

  it('a million rows are built in pieces and read back', async () => {
    const rows: JsonValue[][] = Array.from({ length: 1_000_000 }, (_, i) => [i, i % 7 === 0 ? null : `n${i}`]);
    const input = result(['id', 'name'], rows);
    const csv = await buildExportText('csv', input);
    const lines = csv.split('\r\n');
    expect(lines).toHaveLength(1_000_001);
    expect(lines[999_998 + 1]).toBe('999998,n999998');
    expect(lines[999_999 + 1]).toBe('999999,');
    const json = await buildExportText('json', input);
    const back = parseJson(json) as { id: number; name: string | null }[];
    expect(back).toHaveLength(1_000_000);
    expect(back[7]).toEqual({ id: 7, name: null });
  }, 60_000);
});
