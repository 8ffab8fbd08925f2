import { describe, expect, it } from 'vitest';
import { nodes } from './completion.fixture';
import { jsonSuggestions } from './jsonCompletion';
import type { SchemaView } from './schemaAccess';
import type { Suggestion } from './suggestion';
import { mongoCommandKeys, mongoQueryOperators } from './vocabulary';

const inShop: SchemaView = { nodes, database: 'shop' };
const labels = (list: Suggestion[]) => list.map((s) => s.label);
const KEYS = mongoCommandKeys.map((k) => k.label);
const OPERATORS = mongoQueryOperators.map((o) => o.label);

describe('jsonSuggestions', () => {
  it.each([
    ['an operator string', '{"find": "users", "filter": {"id": {"$', OPERATORS],
    ['an operator string partly typed', '{"filter": {"$o', OPERATORS],
    ['the value of find', '{"find": "', ['users', 'orders', 'logs']],
    ['the value of find, without a quote yet', '{"find":', ['users', 'orders', 'logs']],
    ['the value of db', '{"find": "users", "db": "sh', ['shop', 'archive']],
    ['the value of another key', '{"find": "users", "limit": ', []],
    ['a nested document begun without a quote', '{"find": "users", "filter": {', []],
    ['a key after a number and a comma', '{"limit": 10, ', []],
    ['a key at the start', '{', [...KEYS, 'name', 'id', 'user_id', 'total']],
    ['a key of the find collection', '{"find": "orders", "', [...KEYS, 'id', 'user_id', 'total']],
    ['a nested key once its quote is typed', '{"find": "users", "filter": {"', [...KEYS, 'name', 'id']],
    ['nothing in particular', 'xyz', []],
  ])('in %s offers the expected labels', (_, text, expected) => {
    expect(labels(jsonSuggestions(text, inShop))).toEqual(expected);
  });

  it('ranks and details each group', () => {
    expect(jsonSuggestions('{"filter": {"$', inShop)[17]).toEqual({
      label: '$elemMatch',
      kind: 'operator',
      detail: 'Match array element',
      sortText: '0$elemMatch',
    });
    expect(jsonSuggestions('{"find": "', inShop)[0]).toEqual({
      label: 'users',
      kind: 'struct',
      detail: 'collection',
      sortText: '0users',
    });
    expect(jsonSuggestions('{"db": "', inShop)[0]).toEqual({
      label: 'shop',
      kind: 'module',
      detail: 'database',
      sortText: '0shop',
    });
    const keys = jsonSuggestions('{"find": "orders", ', inShop);
    expect(keys[0]).toEqual({ label: 'find', kind: 'property', detail: 'Collection to query', sortText: '0find' });
    expect(keys[7]).toEqual({ label: 'id', kind: 'field', detail: 'bigint', sortText: '1id' });
    expect(jsonSuggestions('{', inShop)[7]).toMatchObject({ label: 'name', detail: 'text (users)' });
  });

  it('offers no collections and no fields without a database', () => {
    const view = { nodes, database: undefined };
    expect(jsonSuggestions('{"find": "', view)).toEqual([]);
    expect(labels(jsonSuggestions('{"find": "users", ', view))).toEqual(KEYS);
    expect(labels(jsonSuggestions('{"db": "', view))).toEqual(['shop', 'archive']);
  });
});
