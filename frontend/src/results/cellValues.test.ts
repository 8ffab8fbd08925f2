import { LosslessNumber } from 'lossless-json';
import { describe, expect, it } from 'vitest';
import type { JsonValue } from '../stores/types';
import {
  cellText,
  cellTextPrefix,
  extendedJsonScalar,
  fieldCopyText,
  isAbsentMarker,
  isJsonText,
  prettyPrintIfJson,
  textToCellValue,
} from './cellValues';

describe('isAbsentMarker', () => {
  it.each<[string, unknown, boolean]>([
    ['the marker', { $undefined: true }, true],
    ['with a second member', { $undefined: true, a: 1 }, false],
    ['$undefined false', { $undefined: false }, false],
    ['an empty array', [], false],
    ['null', null, false],
  ])('%s', (_n, value, expected) => expect(isAbsentMarker(value)).toBe(expected));
});

describe('cellText', () => {
  it.each<[string, JsonValue | undefined, string]>([
    ['null', null, ''],
    ['a missing value', undefined, ''],
    ['the marker', { $undefined: true }, ''],
    ['an object, compact', { a: 1, b: [1, 2] }, '{"a":1,"b":[1,2]}'],
    ['a float', 1.5, '1.5'],
    ['false', false, 'false'],
    ['a big integer keeps its digits', new LosslessNumber('9223372036854775807'), '9223372036854775807'],
    ['a big integer inside an object', { id: new LosslessNumber('18446744073709551615') }, '{"id":18446744073709551615}'],
    ['a string unchanged', ' a\tb ', ' a\tb '],
  ])('%s', (_n, value, expected) => expect(cellText(value)).toBe(expected));
});

// The grid draws a prefix of large values: it is always the start of the
// whole text, at every length, whatever the value holds.
describe('cellTextPrefix', () => {
  const nested: JsonValue = {
    id: new LosslessNumber('18446744073709551615'),
    text: 'quote " back \\ line\n nul \u0000 emoji 😀 end',
    list: [1.5, -0, 1e21, true, null, [], {}, ['a', { deep: 'b'.repeat(40) }]],
    'key "odd"': { $undefined: true },
  };
  const values: Array<[string, JsonValue | undefined]> = [
    ['a long string', 'x'.repeat(3000)],
    ['null', null],
    ['the marker', { $undefined: true }],
    ['a big integer', new LosslessNumber('9223372036854775807')],
    ['a nested object', nested],
    ['an array of long strings', ['a'.repeat(30), 'b\u0001'.repeat(30), 'c'.repeat(30)]],
  ];
  it.each(values)('%s', (_n, value) => {
    const whole = cellText(value);
    for (const limit of [0, 1, 2, 7, 20, 33, 50, 61, 90, 500, 5000]) {
      expect(cellTextPrefix(value, limit), `limit ${limit}`).toBe(whole.slice(0, limit));
    }
  });
});

describe('textToCellValue', () => {
  it.each<[string, string | null]>([
    ['', null],
    ['NULL', null],
    ['nUlL', null],
    [' null', ' null'],
    ['0', '0'],
    ['42', '42'],
    ['true', 'true'],
    ['{"a":1}', '{"a":1}'],
  ])('%j', (text, expected) => expect(textToCellValue(text)).toBe(expected));
});

describe('prettyPrintIfJson and isJsonText', () => {
  it.each<[string, string, boolean]>([
    ['{"a":1}', '{\n  "a": 1\n}', true],
    ['  [1,2] ', '[\n  1,\n  2\n]', true],
    ['{"id":9223372036854775807}', '{\n  "id": 9223372036854775807\n}', true],
    ['42', '42', false],
    ['"text"', '"text"', false],
    ['{broken', '{broken', false],
  ])('%j', (text, formatted, isJson) => {
    expect(prettyPrintIfJson(text)).toEqual({ formatted, isJson });
    expect(isJsonText(text)).toBe(isJson);
  });
});

describe('extendedJsonScalar and fieldCopyText', () => {
  it.each<[string, JsonValue, ReturnType<typeof extendedJsonScalar>, string]>([
    ['an object id', { $oid: '65f0c0ffee' }, { kind: 'oid', value: '65f0c0ffee' }, '65f0c0ffee'],
    ['a date', { $date: '2024-01-02T03:04:05Z' }, { kind: 'date', value: '2024-01-02T03:04:05Z' }, '2024-01-02T03:04:05Z'],
    ['a decimal', { $numberDecimal: '1.10' }, { kind: 'decimal', value: '1.10' }, '1.10'],
    ['a $date holding an object', { $date: { $numberLong: '1' } }, undefined, '{\n  "$date": {\n    "$numberLong": "1"\n  }\n}'],
    ['an $oid with a second member', { $oid: 'a', x: 1 }, undefined, '{\n  "$oid": "a",\n  "x": 1\n}'],
    ['null', null, undefined, 'null'],
    ['a number', 7, undefined, '7'],
  ])('%s', (_n, value, scalar, copy) => {
    expect(extendedJsonScalar(value)).toEqual(scalar);
    expect(fieldCopyText(value)).toBe(copy);
  });
});
