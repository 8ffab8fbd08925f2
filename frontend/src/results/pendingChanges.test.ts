import { LosslessNumber } from 'lossless-json';
import { describe, expect, it } from 'vitest';
import { parseJson } from '../bridge/jsonText';
import type { ColumnInfo, DriverType, JsonValue } from '../stores/types';
import { SHOWN_CELL_CHARS } from './cellValues';
import {
  buildPendingChangesSql,
  cellKey,
  commitCellEdit,
  drawnEdits,
  NotJsonEdit,
  editedValue,
  groupEdits,
  primaryKeyOf,
  removeRowEdits,
  rowKeyText,
  setCellsValue,
  sqlValue,
  type EditState,
} from './pendingChanges';

const col = (name: string, isPrimaryKey = false): ColumnInfo => ({ name, dataType: 'text', isNullable: true, isPrimaryKey });
const EMPTY: EditState = { edits: {}, originals: {} };
const keyOf = (id: JsonValue) => rowKeyText({ id });

describe('edits are keyed by the row key', () => {
  it('reads the key columns in column order with the values the result holds', () => {
    const big = new LosslessNumber('9223372036854775807');
    const key = primaryKeyOf([col('name'), col('b', true), col('a', true)], ['x', big, 'k']);
    expect(key).toEqual({ b: big, a: 'k' });
    expect(rowKeyText(key!)).toBe('{"b":9223372036854775807,"a":"k"}');
    expect(primaryKeyOf([col('name')], ['x'])).toBeUndefined();
  });

  it('two rows whose keys differ beyond a double stay apart', () => {
    const a = keyOf(parseJson('9007199254740993'));
    const b = keyOf(parseJson('9007199254740992'));
    expect(a).not.toBe(b);
    const state = commitCellEdit(EMPTY, a, 'note', 'old', 'new');
    expect(Object.keys(state.edits)).toEqual([cellKey(a, 'note')]);
    expect(groupEdits(state.edits)[0]?.key).toEqual({ id: new LosslessNumber('9007199254740993') });
  });

  it.each<[string, JsonValue, string, boolean]>([
    // name, value held, text typed, edit kept
    ['the same text removes the edit', 'abc', 'abc', false],
    ['an empty text on null removes it', null, '', false],
    ['NULL typed on null is an edit inline', null, 'NULL', true],
    ['a number typed as its digits is no edit', 42, '42', false],
    ['other text is an edit', 'abc', 'abd', true],
  ])('commit: %s', (_n, value, text, kept) => {
    const state = commitCellEdit(commitCellEdit(EMPTY, 'r', 'c', value, 'other'), 'r', 'c', value, text);
    expect(cellKey('r', 'c') in state.edits).toBe(kept);
  });

  it.each<[string, JsonValue, string, boolean]>([
    ['NULL on a null cell adds nothing', null, 'NULL', false],
    ['the empty text on a null cell adds nothing', null, '', false],
    ['NULL on a text cell is an edit', 'x', 'null', true],
    ['the same text adds nothing', 'x', 'x', false],
  ])('bulk: %s', (_n, value, text, kept) => {
    const state = setCellsValue(EMPTY, [{ rowKey: 'r', column: 'c', value }], text);
    expect(cellKey('r', 'c') in state.edits).toBe(kept);
  });

  it('a cell edited again keeps the value its first edit began on, until its edit is removed', () => {
    const c = cellKey('r', 'c');
    let s = commitCellEdit(EMPTY, 'r', 'c', 'read 1', 'mine');
    s = commitCellEdit(s, 'r', 'c', 'read 2', 'mine again'); // the page was read again meanwhile
    expect(s).toEqual({ edits: { [c]: 'mine again' }, originals: { [c]: 'read 1' } });
    s = setCellsValue(s, [{ rowKey: 'r', column: 'c', value: 'read 2' }], 'bulk');
    expect(s.originals[c]).toBe('read 1');
    s = commitCellEdit(s, 'r', 'c', 'read 2', 'read 2'); // back to what the cell shows now: no edit
    expect(s).toEqual(EMPTY);
    s = commitCellEdit(s, 'r', 'c', 'read 2', 'new');
    expect(s.originals[c]).toBe('read 2');
  });

  it('groups by row in the order of the first edit, a column edited twice keeping its last text and place', () => {
    let s = EMPTY;
    s = commitCellEdit(s, keyOf(3), 'a', '', 'a1');
    s = commitCellEdit(s, keyOf(1), 'a', '', 'b1');
    s = commitCellEdit(s, keyOf(3), 'b', '', 'a2');
    s = commitCellEdit(s, keyOf(3), 'a', '', 'a3');
    expect(groupEdits(s.edits).map((g) => [g.key, g.cells.map(([, c, t]) => `${c}=${t}`)])).toEqual([
      [{ id: 3 }, ['a=a3', 'b=a2']],
      [{ id: 1 }, ['a=b1']],
    ]);
    expect(Object.keys(removeRowEdits(s, keyOf(3)).edits)).toEqual([cellKey(keyOf(1), 'a')]);
  });
});

describe('what the grid draws of the edits', () => {
  it('groups them by row and keeps only the start of a long text', () => {
    const long = `X${'0'.repeat(3_000_000)}`;
    const drawn = drawnEdits({
      [cellKey(keyOf(1), 'body')]: long,
      [cellKey(keyOf(1), '__proto__')]: 'short',
      [cellKey(keyOf(2), 'body')]: '',
    });
    expect([...drawn.keys()]).toEqual([keyOf(1), keyOf(2)]);
    expect(drawn.get(keyOf(1))?.get('body')).toBe(long.slice(0, SHOWN_CELL_CHARS + 1));
    expect(drawn.get(keyOf(1))?.get('__proto__')).toBe('short');
    expect(drawn.get(keyOf(2))?.get('body')).toBe('');
    expect(drawnEdits(undefined).size).toBe(0);
  });
});

describe('the value sent for an edited cell', () => {
  const big = new LosslessNumber('12345678901234567890');
  it.each<[string, string, JsonValue, boolean, JsonValue]>([
    // name, text, value held, schema-less, sent
    ['SQL kinds send digits as text', '42', 7, false, '42'],
    ['schema-less numbers stay numbers', '42', 7, true, 42],
    ['schema-less big numbers keep their digits', '12345678901234567891', big, true, new LosslessNumber('12345678901234567891')],
    ['schema-less numbers given text become text', '4 2', 7, true, '4 2'],
    ['schema-less booleans stay booleans', 'false', true, true, false],
    ['schema-less text stays text', '42', 'seven', true, '42'],
    ['null in any case is null', 'Null', 7, true, null],
    ['a map takes the value of its JSON text', '{"a":[1,"x"],"b":{"c":null}}', { a: 1 }, true, { a: [1, 'x'], b: { c: null } }],
    ['a list takes the value of its JSON text', '[1,{"$oid":"65a1"}]', [1], true, [1, { $oid: '65a1' }]],
    ['a structure may become another JSON value', '"text"', { a: 1 }, true, 'text'],
    ['a structure in an SQL kind stays text', '{"a":2}', { a: 1 }, false, '{"a":2}'],
    ['an absent field takes text', '{"a":2}', { $undefined: true }, true, '{"a":2}'],
  ])('%s', (_n, text, original, schemaLess, sent) => {
    expect(editedValue(text, original, schemaLess)).toEqual(sent);
  });

  it.each<[string, JsonValue]>([
    ['{"a":', { a: 1 }],
    ['plain words', [1, 2]],
  ])('refuses %j over a structure rather than storing a string', (text, original) => {
    expect(() => editedValue(text, original, true)).toThrow(NotJsonEdit);
  });
});

describe('SQL preview', () => {
  const edit = (driver: DriverType, key: JsonValue, column: string, text: string, original: JsonValue = null) =>
    buildPendingChangesSql({
      driver,
      database: 'app',
      table: 'users',
      edits: commitCellEdit(EMPTY, keyOf(key), column, original, text).edits,
      originals: {},
      inserts: [],
    });

  it.each<[string, DriverType, JsonValue, string, string, string]>([
    ['PostgreSQL quotes with double quotes', 'postgres', 7, 'name', "it's",
      `UPDATE "app"."users"\nSET\n  "name" = 'it''s'\nWHERE "id" = 7;`],
    ['MySQL uses backticks and doubles backslashes', 'mysql', "a\\'b", 'na`me', 'x\\y',
      "UPDATE `app`.`users`\nSET\n  `na``me` = 'x\\\\y'\nWHERE `id` = 'a\\\\''b';"],
    ['MariaDB is of the MySQL family', 'mariadb', 1, 'n', 'v', "UPDATE `app`.`users`\nSET\n  `n` = 'v'\nWHERE `id` = 1;"],
    ['SQL Server uses brackets', 'sqlserver', 1, 'a]b', 'v', "UPDATE [app].[users]\nSET\n  [a]]b] = 'v'\nWHERE [id] = 1;"],
    ['SQLite keeps backslashes and names the table alone', 'sqlite', "a\\'b", 'n', 'v', `UPDATE "users"\nSET\n  "n" = 'v'\nWHERE "id" = 'a\\''b';`],
    ['a text that looks numeric is quoted', 'postgres', '007', 'n', '3.50', `UPDATE "app"."users"\nSET\n  "n" = '3.50'\nWHERE "id" = '007';`],
    ['an exact big key', 'postgres', new LosslessNumber('9223372036854775807'), 'n', 'NULL',
      `UPDATE "app"."users"\nSET\n  "n" = NULL\nWHERE "id" = 9223372036854775807;`],
  ])('%s', (_n, driver, key, column, text, sql) => {
    expect(edit(driver, key, column, text, 'old')).toBe(sql);
  });

  it.each<[JsonValue, string]>([
    [' ', "' '"],
    ['0x1A', "'0x1A'"],
    [true, '1'],
    [false, '0'],
    [{ $oid: 'ab' }, `'{"$oid":"ab"}'`],
    [1.5, '1.5'],
  ])('value %j', (value, sql) => expect(sqlValue('postgres', value)).toBe(sql));

  it('writes updates, then inserts of rows with a non-empty text, separated by an empty line', () => {
    const sql = buildPendingChangesSql({
      driver: 'sqlite',
      database: '/home/you/shop.db',
      table: 't',
      edits: commitCellEdit(EMPTY, keyOf(1), 'a', 'x', '').edits,
      originals: {},
      inserts: [{ id: '', a: 'one', b: 'null' }, { id: '', a: '', b: '' }],
    });
    expect(sql).toBe(`UPDATE "t"\nSET\n  "a" = NULL\nWHERE "id" = 1;\n\nINSERT INTO "t" ("a", "b")\nVALUES ('one', NULL);`);
  });

  it('is empty without a database or table', () => {
    expect(buildPendingChangesSql({ driver: 'sqlite', database: '', table: 't', edits: {}, originals: {}, inserts: [{ a: 'x' }] })).toBe('');
  });
});
