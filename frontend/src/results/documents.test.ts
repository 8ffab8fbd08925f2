import { describe, expect, it } from 'vitest';
import { RawJson, parseJson, toJsonText } from '../bridge/jsonText';
import type { ColumnInfo, JsonValue } from '../stores/types';
import { documentIdLabel, documentText, matchingRows, planDocumentInsert, planDocumentSave, shownFields } from './documents';

const col = (name: string, isPrimaryKey = false): ColumnInfo => ({ name, dataType: 'String', isNullable: true, isPrimaryKey });
const columns = [col('_id', true), col('name'), col('age')];
const absent = { $undefined: true };

describe('documents of rows', () => {
  it('leaves out absent fields from the card, its copy and its editor text', () => {
    const fields = shownFields(columns, [{ $oid: '65a1' }, 'Ada', absent]);
    expect(fields.map((f) => f.name)).toEqual(['_id', 'name']);
    expect(documentText(fields)).toBe('{\n  "_id": {\n    "$oid": "65a1"\n  },\n  "name": "Ada"\n}');
    expect(documentIdLabel(fields)).toBe('65a1');
  });

  it('builds the card copy and the editor text in column order, any name kept', () => {
    const cols = [col('_id', true), col('b'), col('2023'), col('__proto__'), col('10')];
    const fields = shownFields(cols, [1, 'x', [2], { p: true }, null]);
    expect(documentText(fields)).toBe(
      '{\n  "_id": 1,\n  "b": "x",\n  "2023": [\n    2\n  ],\n  "__proto__": {\n    "p": true\n  },\n  "10": null\n}',
    );
  });

  it.each<[JsonValue, string | undefined]>([
    [null, undefined],
    [7, '7'],
    [{ a: 1 }, '{"a":1}'],
  ])('the id chip of %j', (id, label) => expect(documentIdLabel(shownFields(columns, [id, 'x', 1]))).toBe(label));

  it('matches the trimmed, lower-cased filter against every cell', () => {
    const rows: JsonValue[][] = [[{ $oid: 'ab' }, 'Ada', 1], [7, 'Bob', absent]];
    expect(matchingRows(rows, '  OID ')).toEqual([0]);
    expect(matchingRows(rows, 'bob')).toEqual([1]);
    expect(matchingRows(rows, ' ')).toEqual([0, 1]);
  });
});

describe('saving and inserting documents', () => {
  const loaded = parseJson('{"$oid":"65a1"}');
  it.each<[string, string, string]>([
    ['not JSON', '{', 'Save failed — invalid JSON: '],
    ['an array', '[]', 'Save failed — a MongoDB document must be a JSON object.'],
    ['without _id', '{"a":1}', 'Save failed — the document must keep its _id field (it identifies which document to replace).'],
    ['with a changed _id', '{"_id":{"$oid":"65a2"},"a":1}', 'Save failed — the _id field cannot be changed (it identifies which document to replace).'],
  ])('refuses %s', (_n, text, error) => {
    const plan = planDocumentSave(text, loaded);
    expect('error' in plan && plan.error.startsWith(error)).toBe(true);
  });

  it('replaces the loaded document by its own _id, the rest as the replacement', () => {
    expect(planDocumentSave('{"a":1,"_id":{"$oid":"65a1"},"n":12345678901234567890}', loaded)).toEqual({
      id: { _id: { $oid: '65a1' } },
      replacement: new RawJson('{"a":1,"n":12345678901234567890}'),
    });
  });

  it('keeps every member of the text in its order: index-like names, __proto__, digits as typed', () => {
    const text = '{\n  "b": 1,\n  "_id": {"$oid": "65a1"},\n  "2023": {"z": 1, "10": 2},\n  "__proto__": {"x": [1]},\n  "f": 5.0\n}';
    const plan = planDocumentSave(text, loaded);
    expect('replacement' in plan && toJsonText({ id: plan.id, replacement: plan.replacement })).toBe(
      '{"id":{"_id":{"$oid":"65a1"}},"replacement":{"b":1,"2023":{"z": 1, "10": 2},"__proto__":{"x": [1]},"f":5.0}}',
    );
  });

  it('inserts an object as written and refuses anything else', () => {
    expect(planDocumentInsert('{"_id":1,"a":2}')).toEqual({ data: { _id: 1, a: 2 } });
    expect(planDocumentInsert('3')).toEqual({ error: 'Insert failed — a MongoDB document must be a JSON object.' });
  });
});
