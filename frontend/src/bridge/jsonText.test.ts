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
    expect(toJsonText(parseJson(text))).toBe(text);
  });

  // The host writes every double of its own in one form; a number in any other
  // form is a document's as its server wrote it (jsonb's numeric 2.50), shown
  // and written back with those digits.
  it.each<[string, unknown]>([
    ['{"score":2.50}', { score: { lossless: '2.50' } }],
    ['[1.00,0.10,-7.250]', [{ lossless: '1.00' }, { lossless: '0.10' }, { lossless: '-7.250' }]],
    ['[0.000001,-0.0000012]', [{ lossless: '0.000001' }, { lossless: '-0.0000012' }]],
    ['[1E-7,1e+5,1e5,2.5E-3]', [{ lossless: '1E-7' }, { lossless: '1e+5' }, { lossless: '1e5' }, { lossless: '2.5E-3' }]],
    ['[0.1000000000000000000,1e16]', [{ lossless: '0.1000000000000000000' }, { lossless: '1e16' }]],
    [
      '[3.0,2.5,0.00001,1e-6,-0.0,1000000000000000.0,1.5e-7,0.30000000000000004,-2.25,0]',
      [
        { number: '3' }, { number: '2.5' }, { number: '0.00001' }, { number: '0.000001' }, { number: '-0' }, { number: '1000000000000000' }, { number: '1.5e-7' },
        { number: '0.30000000000000004' }, { number: '-2.25' }, { number: '0' },
      ],
    ],
  ])('keeps the digits of %s where the host would write them otherwise', (text, expected) => {
    expect(tagged(parseJson(text))).toEqual(expected);
    expect(tagged(parseJsonLossless(text))).toEqual(expected);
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
