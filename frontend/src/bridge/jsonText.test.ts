import { LosslessNumber } from 'lossless-json';
import { describe, expect, it } from 'vitest';
import { parseJson, parseJsonLossless, toJsonText, unfitNumberSpans } from './jsonText';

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

describe('parseJson reads what the lossless parser reads', () => {
  it.each<[string, string]>([
    ['small numbers only', '{"rows":[[1,-2,3.5,0,-0,1e5,2.5E-3,true,null,"x"]]}'],
    ['an integer beyond 2^53', '[9223372036854775807,1]'],
    ['the largest safe integer and one past it', '[9007199254740991,9007199254740992,-9007199254740993]'],
    ['a long decimal', '{"v":3.14159265358979323846264338327950288}'],
    ['a double in its shortest form', '[0.3333333333333333,1.7976931348623157e308]'],
    ['an exponent a double cannot reach', '[1e400,-1e400,1e-400]'],
    ['a whole float past 2^53 written with an exponent', '[1e20,1.5e300]'],
    ['trailing zeros that add no digit', '[0.1000000000000000000,100000000000000.0]'],
    ['digits inside strings stay strings', '["12345678901234567890","a,99999999999999999999",{"k:1e999":"x"}]'],
    ['escaped quotes and backslashes before a number', '["a\\"",12345678901234567890,"b\\\\",98765432109876543210]'],
    ['a string ending in an escaped backslash', '["\\\\\\\\",123456789012345678901]'],
    ['keys that look like numbers', '{"12345678901234567890":12345678901234567890}'],
    ['a big number as the whole text', '123456789012345678901234567890'],
    ['the marker escape in the data falls back', '["\\u0001",12345678901234567890]'],
    ['nested rows', '{"rows":[[{"a":[18446744073709551615]}],[-9223372036854775808]]}'],
  ])('%s', (_name, text) => {
    expect(tagged(parseJson(text))).toEqual(tagged(parseJsonLossless(text)));
  });

  it('keeps a big key exact through a write and a read', () => {
    const text = '{"id":9223372036854775807,"n":1.10}';
    expect(toJsonText(parseJson(text))).toBe('{"id":9223372036854775807,"n":1.1}');
  });

  it('refuses text that is not JSON', () => {
    expect(() => parseJson('[1,')).toThrow();
    expect(() => parseJson('[12345678901234567890,')).toThrow();
  });
});

describe('unfitNumberSpans', () => {
  it.each<[string, string[]]>([
    ['[1,2.5,"12345678901234567890"]', []],
    ['[12345678901234567890,1,0.30000000000000004]', ['12345678901234567890']],
    ['{"a":"x\\"","b":-99999999999999999999}', ['-99999999999999999999']],
  ])('%s', (text, literals) => {
    const spans = unfitNumberSpans(text);
    const found: string[] = [];
    for (let k = 0; k < spans.length; k += 2) found.push(text.slice(spans[k], spans[k + 1]));
    expect(found).toEqual(literals);
  });
});
