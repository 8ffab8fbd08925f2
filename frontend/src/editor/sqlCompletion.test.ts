import { describe, expect, it } from 'vitest';
import { nodes } from './completion.fixture';
import { columnsOf, tablesOf, type SchemaView } from './schemaAccess';
import { contextKeyword, sqlSuggestions, tableReferences } from './sqlCompletion';
import type { Suggestion } from './suggestion';
import { aliasStopWords, sqlKeywords } from './vocabulary';

const inShop: SchemaView = { nodes, database: 'shop' };
const CURSOR = '|';

/** Suggestions for a text whose cursor is marked with "|". */
function at(marked: string, view: SchemaView = inShop): Suggestion[] {
  const cursor = marked.indexOf(CURSOR);
  const text = marked.slice(0, cursor) + marked.slice(cursor + 1);
  return sqlSuggestions(text.slice(0, cursor), text, view);
}

const kinds = (list: Suggestion[]) => [...new Set(list.map((s) => s.kind))];
const labelsOf = (list: Suggestion[], kind: Suggestion['kind'][]) =>
  list.filter((s) => kind.includes(s.kind)).map((s) => s.label);

describe('vocabulary', () => {
  it('holds 89 distinct keywords and 23 alias stop words', () => {
    expect(new Set(sqlKeywords).size).toBe(89);
    expect(aliasStopWords.size).toBe(23);
  });
});

describe('contextKeyword', () => {
  it.each([
    ['', ''],
    ['   ', ''],
    ['sel', ''],
    ['SELECT ', 'SELECT'],
    ['select na', 'SELECT'],
    ['SELECT * FROM ', 'FROM'],
    ['SELECT * from us', 'FROM'],
    ['SELECT a FROM t ORDER BY ', 'BY'],
    ['SELECT * FROM a LEFT JOIN ', 'JOIN'],
    ['INSERT INTO ', 'INTO'],
    ['SELECT * FROM users, ', 'USERS,'],
    ['SELECT *\n\tFROM\n  ', 'FROM'],
  ])('%j gives %j', (text, word) => {
    expect(contextKeyword(text)).toBe(word);
  });
});

describe('tableReferences', () => {
  it.each([
    ['SELECT * FROM orders AS o', [['orders', 'o']]],
    ['SELECT * FROM orders WHERE id = 1', [['orders', 'orders']]],
    ['SELECT * FROM a JOIN b ON a.id = b.id', [['a', 'a'], ['b', 'b']]],
    ['select * from a join b', [['a', 'a'], ['b', 'b']]],
    ['SELECT * FROM `quoted` q JOIN "dq" JOIN [br] x', [['quoted', 'q'], ['dq', 'dq'], ['br', 'x']]],
    ['SELECT * FROM s.t', [['s', 's']]],
    ['SELECT * FROM t u; SELECT * FROM t u; SELECT * FROM t v', [['t', 'u'], ['t', 'v']]],
    ['SELECT * FROMX t, JOINED u', []],
    ['SELECT * FROM users u LEFT JOIN orders o ON o.user_id = u.id', [['users', 'u'], ['orders', 'o']]],
  ])('%j', (text, pairs) => {
    expect(tableReferences(text).map((r) => [r.table, r.alias])).toEqual(pairs);
  });
});

describe('schema accessors', () => {
  it('details tables by type and row count, and columns by type and table', () => {
    expect(tablesOf(inShop, 'shop')).toEqual([
      { name: 'users', detail: 'BASE TABLE (~1200 rows)' },
      { name: 'orders', detail: 'BASE TABLE' },
      { name: 'logs', detail: 'BASE TABLE' },
    ]);
    expect(columnsOf(inShop, 'shop').map((c) => c.detail)).toEqual([
      'text (users)',
      'integer (users)',
      'bigint (orders)',
      'integer (orders)',
      'unknown (orders)',
    ]);
    expect(columnsOf(inShop, 'shop', 'orders').map((c) => [c.name, c.detail, c.isPrimaryKey])).toEqual([
      ['id', 'bigint', true],
      ['user_id', 'integer', false],
      ['total', 'unknown', false],
    ]);
  });

  it.each([
    ['no database', undefined, undefined],
    ['the empty database name', '', undefined],
    ['an unknown database', 'nope', undefined],
    ['a database whose tables are not loaded', 'archive', undefined],
    ['a table named in another letter case', 'shop', 'USERS'],
    ['a table whose columns are not loaded', 'shop', 'logs'],
  ])('offers nothing for %s', (_, database, table) => {
    expect(columnsOf(inShop, database, table)).toEqual([]);
    if (table === undefined) expect(tablesOf(inShop, database)).toEqual([]);
  });
});

describe('sqlSuggestions', () => {
  it('offers keywords, then databases, tables and columns, in that order, with their ranks', () => {
    const list = at('SEL|');
    expect(kinds(list)).toEqual(['keyword', 'module', 'struct', 'field', 'property']);
    expect(list[0]).toEqual({ label: 'SELECT', kind: 'keyword', detail: 'keyword', sortText: '3SELECT' });
    expect(list.find((s) => s.kind === 'module')).toEqual({
      label: 'shop',
      kind: 'module',
      detail: 'database',
      sortText: '2shop',
    });
    expect(list.find((s) => s.label === 'users')).toMatchObject({ kind: 'struct', sortText: '1users' });
    // No table is referenced: every loaded column, named with its table, the first of a name winning.
    expect(list.filter((s) => s.kind === 'field' || s.kind === 'property')).toEqual([
      { label: 'name', kind: 'field', detail: 'text (users)', sortText: '2name' },
      { label: 'id', kind: 'property', detail: 'integer (users)', sortText: '2id' },
      { label: 'user_id', kind: 'field', detail: 'integer (orders)', sortText: '2user_id' },
      { label: 'total', kind: 'field', detail: 'unknown (orders)', sortText: '2total' },
    ]);
  });

  it.each([
    ['SELECT * FROM |', ['struct'], '0'],
    ['SELECT * FROM users LEFT JOIN |', ['struct'], '0'],
    ['INSERT INTO |', ['struct'], '0'],
    ['UPDATE us|', ['struct'], '0'],
    ['SELECT * FROM users ORDER BY |', ['keyword', 'struct', 'field', 'property'], '0'],
    ['SELECT |', ['keyword', 'struct', 'field', 'property'], '0'],
    ['SELECT * FROM users WHERE id = 1 AND |', ['keyword', 'struct', 'field', 'property'], '0'],
    ['SELECT * FROM users, |', ['keyword', 'module', 'struct', 'field', 'property'], '2'],
  ])('%j offers %j, columns ranked %j', (text, expected, columnRank) => {
    const list = at(text);
    expect(kinds(list)).toEqual(expected);
    const column = list.find((s) => s.kind === 'field');
    if (column) expect(column.sortText[0]).toBe(columnRank);
    if (!expected.includes('keyword')) expect(list.every((s) => s.sortText.startsWith('0'))).toBe(true);
  });

  it('offers only the columns of the referenced tables, once per name, with bare types', () => {
    const list = at('SELECT | FROM orders o JOIN users u ON o.user_id = u.id');
    expect(list.filter((s) => s.kind === 'field' || s.kind === 'property').map((s) => [s.label, s.detail])).toEqual([
      ['id', 'bigint'],
      ['user_id', 'integer'],
      ['total', 'unknown'],
      ['name', 'text'],
    ]);
  });

  it.each([
    ['SELECT * FROM users u WHERE u.|', [['id', 'property', '0id'], ['name', 'field', '1name']]],
    ['SELECT * FROM users u WHERE U.na|', [['id', 'property', '0id'], ['name', 'field', '1name']]],
    [
      'SELECT orders.| FROM orders',
      [['id', 'property', '0id'], ['total', 'field', '1total'], ['user_id', 'field', '1user_id']],
    ],
    ['SELECT x.| FROM users u', []],
    ['SELECT logs.| FROM logs', []],
  ])('a qualified column %j offers only that table\'s columns', (text, expected) => {
    const list = at(text);
    const sorted = [...list].sort((a, b) => a.sortText.localeCompare(b.sortText));
    expect(sorted.map((s) => [s.label, s.kind, s.sortText])).toEqual(expected);
    expect(list.every((s) => !s.detail.includes('('))).toBe(true);
  });

  it.each([
    ['without a database', { nodes, database: undefined }],
    ['with a database whose tables are not loaded', { nodes, database: 'archive' }],
  ])('%s offers keywords and database names only', (_, view) => {
    expect(kinds(at('SELECT * FROM users WHERE |', view))).toEqual(['keyword']);
    expect(labelsOf(at('|', view), ['module'])).toEqual(['shop', 'archive']);
    expect(kinds(at('|', view))).toEqual(['keyword', 'module']);
    expect(at('SELECT * FROM |', view)).toEqual([]);
  });
});
