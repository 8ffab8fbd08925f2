import { describe, expect, it } from 'vitest';
import { objectMembers, reindentJson } from './jsonMembers';

describe('JSON text laid out again', () => {
  it.each<[string, string, string]>([
    // text, two spaces a level, compact
    ['{"2023":1, "a" :[ ],"__proto__":{}}', '{\n  "2023": 1,\n  "a": [],\n  "__proto__": {}\n}', '{"2023":1,"a":[],"__proto__":{}}'],
    ['[1.50, 1e3, -0, 12345678901234567890]', '[\n  1.50,\n  1e3,\n  -0,\n  12345678901234567890\n]', '[1.50,1e3,-0,12345678901234567890]'],
    ['{"s":"a{b}[c],: \\"q\\" \\\\"}', '{\n  "s": "a{b}[c],: \\"q\\" \\\\"\n}', '{"s":"a{b}[c],: \\"q\\" \\\\"}'],
    ['{"a":{"b":[true,null,{"c":"\\u00e9"}]}}', '{\n  "a": {\n    "b": [\n      true,\n      null,\n      {\n        "c": "\\u00e9"\n      }\n    ]\n  }\n}', '{"a":{"b":[true,null,{"c":"\\u00e9"}]}}'],
  ])('%s', (text, indented, compact) => {
    expect(reindentJson(text, 2)).toBe(indented);
    expect(reindentJson(indented, 0)).toBe(compact);
    expect(JSON.parse(reindentJson(text, 2))).toEqual(JSON.parse(text));
  });

  it('reads an object\'s members as written', () => {
    expect(objectMembers(' { "10": [1, {"x": "}"}], "__proto__" : "p", "e\\"s": 1.0 } ')).toEqual([
      ['10', '[1, {"x": "}"}]'],
      ['__proto__', '"p"'],
      ['e"s', '1.0'],
    ]);
    expect(objectMembers('{}')).toEqual([]);
    expect(objectMembers('[1]')).toBeUndefined();
  });
});
