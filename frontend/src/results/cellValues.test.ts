import { LosslessNumber } from 'lossless-json';
import { describe, expect, it } from 'vitest';
import type { JsonValue } from '../stores/types';
import {
  cellText,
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
