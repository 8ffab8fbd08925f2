import { LosslessNumber } from 'lossless-json';
import { describe, expect, it } from 'vitest';
import type { ColumnInfo, JsonValue } from '../stores/types';
import { columnValues, rowJson, rowTsv, selectionTsv } from './copyFormats';
import type { Selection } from './gridSelection';

const col = (name: string): ColumnInfo => ({ name, dataType: 'text', isNullable: true, isPrimaryKey: false });
const absent = { $undefined: true };
const rows: JsonValue[][] = [
  ['a\tb', null, 1],
  ['line\r\none', absent, { k: [1] }],
  ['x', 'y', new LosslessNumber('9007199254740993')],
];
const identity = (r: number) => r;

describe('copy formats', () => {
  it.each<[string, Selection, string]>([
    ['a 2 x 2 box with only the diagonal selected', { anchor: null, focus: null, extra: new Set(['0:0', '1:1']) }, 'a b\t\r\n\t'],
    ['a rectangle: tabs and line ends become blanks, null empty', { anchor: { r: 0, c: 0 }, focus: { r: 1, c: 2 }, extra: new Set() }, 'a b\t\t1\r\nline one\t\t{"k":[1]}'],
    ['a big number keeps its digits', { anchor: { r: 2, c: 2 }, focus: { r: 2, c: 2 }, extra: new Set() }, '9007199254740993'],
  ])('selection as TSV: %s', (_n, sel, text) => {
    expect(selectionTsv(rows, identity, sel)).toBe(text);
  });

  it('selection rows follow the visible positions', () => {
    const sel: Selection = { anchor: { r: 0, c: 0 }, focus: { r: 1, c: 0 }, extra: new Set() };
    expect(selectionTsv(rows, (r) => [2, 0][r] as number, sel)).toBe('x\r\na b');
  });

  it('selection rows past the visible ones copy as empty fields, never as another row', () => {
    const sel: Selection = { anchor: { r: 0, c: 0 }, focus: { r: 2, c: 0 }, extra: new Set() };
    expect(selectionTsv(rows, (r) => [2][r] as number, sel)).toBe('x\r\n\r\n');
    expect(selectionTsv(rows, (r) => r + 2, sel)).toBe('x\r\n\r\n');
  });

  it.each<[number, string]>([
    [0, 'a b\tNULL\t1'],
    [1, 'line\r\none\t\t{"k":[1]}'],
  ])('row %i as TSV', (r, text) => expect(rowTsv(rows[r] as JsonValue[])).toBe(text));

  it('row as JSON leaves out absent fields, keeps nulls and exact digits; a repeated name keeps its first place and last value', () => {
    expect(rowJson([col('a'), col('b'), col('c')], rows[1] as JsonValue[])).toBe('{\n  "a": "line\\r\\none",\n  "c": {\n    "k": [\n      1\n    ]\n  }\n}');
    expect(rowJson([col('a'), col('b'), col('a')], ['1', null, new LosslessNumber('9007199254740993')])).toBe(
      '{\n  "a": 9007199254740993,\n  "b": null\n}',
    );
  });

  it('copies a row as JSON with its columns in order, whatever their names', () => {
    expect(rowJson([col('b'), col('2023'), col('__proto__')], ['x', 1, { k: null }])).toBe(
      '{\n  "b": "x",\n  "2023": 1,\n  "__proto__": {\n    "k": null\n  }\n}',
    );
  });

  it('all values of a column: NULL for null, an empty line for an absent field', () => {
    expect(columnValues(rows, 1)).toBe('NULL\n\ny');
  });
});
