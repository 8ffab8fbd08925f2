import { describe, expect, it } from 'vitest';
import type { Tab } from '../stores/tabStore';
import type { DriverType, JsonValue } from '../stores/types';
import {
  NO_KEY_DELETE,
  NO_KEY_DELETE_SELECTED,
  applyPendingChanges,
  deleteRow,
  deleteSelectedRows,
  editStateOf,
  type DeleteHooks,
  type EditingDeps,
} from './applyChanges';
import { cellKey, commitCellEdit, rowKeyText, type EditState, type PendingInsert } from './pendingChanges';

const k = (id: number) => rowKeyText({ id });

/** A tab in memory and a back end that fails the calls `failing` picks. */
function setup(edits: Array<[number, string, string]>, inserts: PendingInsert[] = [], failing = (_call: string) => false) {
  let state: EditState = { edits: {}, originals: {} };
  for (const [id, column, text] of edits) state = commitCellEdit(state, k(id), column, 'old', text);
  let tab: Tab = {
    id: 't1', connectionId: 'c', title: 'users', mode: 'table', viewMode: 'table', query: '', result: null,
    isExecuting: false, error: null, database: 'db', tableName: 'users', page: 0,
    pendingEdits: state.edits, pendingEditOriginals: state.originals, pendingInserts: inserts, applyError: null,
  };
  const sent: string[] = [];
  let refreshed = 0;
  const call = (text: string) => {
    sent.push(text);
    return failing(text) ? Promise.reject(`Database error: ${text} refused`) : Promise.resolve(null);
  };
  const deps: EditingDeps = {
    update_row: (_c, _d, _t, key, data) => call(`update ${JSON.stringify(key)} ${JSON.stringify(data)}`),
    insert_row: (_c, _d, _t, data) => call(`insert ${JSON.stringify(data)}`),
    delete_row: (_c, _d, _t, key) => call(`delete ${JSON.stringify(key)}`),
    tab: () => tab,
    setEditState: (_id, s) => (tab = { ...tab, pendingEdits: s.edits, pendingEditOriginals: s.originals }),
    setInserts: (_id, list) => (tab = { ...tab, pendingInserts: list }),
    setApplyError: (_id, text) => (tab = { ...tab, applyError: text }),
    refresh: async () => void refreshed++,
  };
  return { deps, sent, tab: () => tab, refreshed: () => refreshed };
}

describe('Apply', () => {
  it('updates rows in the order of their first edit, one update per row, then inserts; nothing empty is sent', async () => {
    const t = setup([[3, 'a', 'x'], [1, 'a', 'y'], [3, 'b', '']], [{ id: '', a: 'new' }, { id: '', a: '' }]);
    expect(await applyPendingChanges(t.deps, 't1', 'postgres')).toBe('written');
    expect(t.sent).toEqual([
      'update {"id":3} {"a":"x","b":null}',
      'update {"id":1} {"a":"y"}',
      'insert {"a":"new"}',
    ]);
    expect(t.tab().pendingEdits).toEqual({});
    expect(t.tab().pendingInserts).toEqual([]);
    expect(t.refreshed()).toBe(1);
  });

  it('after the second of three updates fails, a retry writes only the second and the third', async () => {
    let refuse = true;
    const t = setup([[1, 'a', 'one'], [2, 'a', 'two'], [3, 'a', 'three']], [], (c) => refuse && c.includes('"two"'));
    expect(await applyPendingChanges(t.deps, 't1', 'postgres')).toBe('failed');
    expect(t.sent).toHaveLength(2);
    expect(t.tab().applyError).toBe('Apply failed: Database error: update {"id":2} {"a":"two"} refused');
    expect(Object.keys(t.tab().pendingEdits ?? {})).toEqual([cellKey(k(2), 'a'), cellKey(k(3), 'a')]);
    expect(t.refreshed()).toBe(1);
    refuse = false;
    t.sent.length = 0;
    expect(await applyPendingChanges(t.deps, 't1', 'postgres')).toBe('written');
    expect(t.sent).toEqual(['update {"id":2} {"a":"two"}', 'update {"id":3} {"a":"three"}']);
    expect(t.tab().applyError).toBeNull();
  });

  it('a retry after a failed insert does not insert the written row again', async () => {
    let refuse = true;
    const rows = [{ a: 'first' }, { a: 'second' }];
    const t = setup([], rows, (c) => refuse && c.includes('second'));
    await applyPendingChanges(t.deps, 't1', 'postgres');
    expect(t.tab().pendingInserts).toEqual([{ a: 'second' }]);
    refuse = false;
    t.sent.length = 0;
    await applyPendingChanges(t.deps, 't1', 'postgres');
    expect(t.sent).toEqual(['insert {"a":"second"}']);
  });

  // Page 1 showed h = {"a":"1"}; another client added b and the page was read
  // again; the edit made from page 1 still names what page 1 showed.
  it.each<[DriverType, string]>([
    ['redis', 'update {"key":"h"} {"value":"{\\"a\\":\\"edited\\"}","ttl":"5","asRead":{"value":"{\\"a\\":\\"1\\"}","ttl":null}}'],
    ['postgres', 'update {"key":"h"} {"value":"{\\"a\\":\\"edited\\"}","ttl":"5"}'],
  ])('an update on %s names the values the edits began on only for Redis', async (driver, sent) => {
    const t = setup([]);
    const h = rowKeyText({ key: 'h' });
    let s = commitCellEdit(editStateOf(t.tab()), h, 'value', '{"a":"1"}', '{"a":"x"}');
    s = commitCellEdit(s, h, 'value', '{"a":"1","b":"2"}', '{"a":"edited"}');
    s = commitCellEdit(s, h, 'ttl', null, '5');
    t.deps.setEditState('t1', s);
    expect(await applyPendingChanges(t.deps, 't1', driver)).toBe('written');
    expect(t.sent).toEqual([sent]);
  });

  it('keeps a number of a schema-less cell a number', async () => {
    const t = setup([]);
    const s = commitCellEdit({ edits: {}, originals: {} }, k(1), 'n', 5 as JsonValue, '6');
    t.deps.setEditState('t1', s);
    await applyPendingChanges(t.deps, 't1', 'mongodb');
    expect(t.sent).toEqual(['update {"id":1} {"n":6}']);
  });

  it('sends a structure as its JSON value, and a column named __proto__ as a member', async () => {
    const t = setup([]);
    let s = commitCellEdit({ edits: {}, originals: {} }, k(1), 'm', { a: 1 }, '{"a":2,"b":[true]}');
    s = commitCellEdit(s, k(1), '__proto__', 'old', 'kept');
    t.deps.setEditState('t1', s);
    expect(await applyPendingChanges(t.deps, 't1', 'mongodb')).toBe('written');
    expect(t.sent).toEqual(['update {"id":1} {"m":{"a":2,"b":[true]},"__proto__":"kept"}']);
  });

  it('refuses a structure edited into text that is no JSON before sending anything', async () => {
    const t = setup([[1, 'a', 'x']]);
    const s = commitCellEdit(editStateOf(t.tab()), k(2), 'm', [1, 2], '[1, 2');
    t.deps.setEditState('t1', s);
    expect(await applyPendingChanges(t.deps, 't1', 'mongodb')).toBe('not-run');
    expect(t.sent).toEqual([]);
    expect(t.tab().applyError).toMatch(/^Cannot UPDATE: "m" holds an array, and the text typed for it is not valid JSON \(.+\)\.$/);
    expect(Object.keys(t.tab().pendingEdits ?? {})).toHaveLength(2);
    expect(t.refreshed()).toBe(0);
  });
});

describe('deletes', () => {
  const hooks = () => {
    const log: string[] = [];
    const h: DeleteHooks = {
      mark: (keys, on) => log.push(`${on ? 'mark' : 'unmark'} ${keys.join(' ')}`),
      untick: (key) => log.push(`untick ${key}`),
    };
    return { h, log };
  };

  it('a single delete drops only that row\'s edits and reads the page again', async () => {
    const t = setup([[1, 'a', 'x'], [2, 'a', 'y']]);
    const { h, log } = hooks();
    await deleteRow(t.deps, 't1', { rowKey: k(1), key: { id: 1 } }, h);
    expect(Object.keys(t.tab().pendingEdits ?? {})).toEqual([cellKey(k(2), 'a')]);
    expect(log).toEqual([`mark ${k(1)}`, `untick ${k(1)}`, `unmark ${k(1)}`]);
    expect(t.refreshed()).toBe(1);
  });

  it('a failed single delete keeps everything and does not read again', async () => {
    const t = setup([[1, 'a', 'x']], [], () => true);
    const { h } = hooks();
    await deleteRow(t.deps, 't1', { rowKey: k(1), key: { id: 1 } }, h);
    expect(t.tab().applyError).toBe('Delete failed: Database error: delete {"id":1} refused');
    expect(Object.keys(t.tab().pendingEdits ?? {})).toHaveLength(1);
    expect(t.refreshed()).toBe(0);
  });

  it('a multi-row delete stops at the first failure; rows deleted before it lose their edits and ticks', async () => {
    const t = setup([[1, 'a', 'x'], [2, 'a', 'y'], [3, 'a', 'z']], [], (c) => c.includes('"id":2'));
    const { h, log } = hooks();
    const rows = [1, 2, 3].map((id) => ({ rowKey: k(id), key: { id } }));
    await deleteSelectedRows(t.deps, 't1', rows, h);
    expect(t.sent).toEqual(['delete {"id":1}', 'delete {"id":2}']);
    expect(log.filter((l) => l.startsWith('untick'))).toEqual([`untick ${k(1)}`]);
    expect(Object.keys(t.tab().pendingEdits ?? {})).toEqual([cellKey(k(2), 'a'), cellKey(k(3), 'a')]);
    expect(t.tab().applyError).toBe('Delete failed: Database error: delete {"id":2} refused');
    expect(t.refreshed()).toBe(1);
  });

  it.each<[string, (t: ReturnType<typeof setup>, h: DeleteHooks) => Promise<void>, string]>([
    ['single', (t, h) => deleteRow(t.deps, 't1', { rowKey: 'x', key: undefined }, h), NO_KEY_DELETE],
    ['ticked', (t, h) => deleteSelectedRows(t.deps, 't1', [{ rowKey: 'x', key: undefined }], h), NO_KEY_DELETE_SELECTED],
  ])('a %s delete without a key sends nothing', async (_n, run, message) => {
    const t = setup([]);
    await run(t, hooks().h);
    expect(t.sent).toEqual([]);
    expect(t.tab().applyError).toBe(message);
  });
});

// One Redis key as the driver checks its writes: an edit against the value
// its cell showed when the edit began ("asRead"), a delete against what the
// last page read showed. The refusals are the driver's texts.
describe('a Redis key another client changed', () => {
  const changed = (advice: string) => `Database error: Key 'a' changed since it was read; ${advice}`;
  const EDIT_AGAIN = changed('discard the edit and make it again on the value now shown');
  const DELETE_AGAIN = changed('reload the page and delete it again');
  const row = rowKeyText({ key: 'a' });

  function redis(shownOnPage: string, stored: string) {
    let value: string | undefined = stored;
    let shown = shownOnPage;
    let tab: Tab = {
      id: 't1', connectionId: 'c', title: 'string', mode: 'table', viewMode: 'table', query: '', result: null,
      isExecuting: false, error: null, database: '0', tableName: 'string', page: 0,
      pendingEdits: {}, pendingEditOriginals: {}, pendingInserts: [], applyError: null,
    };
    const deps: EditingDeps = {
      update_row: async (_c, _d, _t, _key, data) => {
        const d = data as { value: string; asRead: { value: string } };
        if (d.asRead.value !== value) throw EDIT_AGAIN;
        value = d.value;
        return null;
      },
      insert_row: async () => null,
      delete_row: async () => {
        if (shown !== value) throw DELETE_AGAIN;
        value = undefined;
        return null;
      },
      tab: () => tab,
      setEditState: (_id, s) => (tab = { ...tab, pendingEdits: s.edits, pendingEditOriginals: s.originals }),
      setInserts: (_id, list) => (tab = { ...tab, pendingInserts: list }),
      setApplyError: (_id, text) => (tab = { ...tab, applyError: text }),
      refresh: async () => void (shown = value ?? ''),
    };
    const edit = (text: string) => deps.setEditState('t1', commitCellEdit(editStateOf(tab), row, 'value', shown, text));
    return { deps, edit, tab: () => tab, stored: () => value, shown: () => shown };
  }

  it('a refused edit stays refused after the page is read again; discarded and made again on the value now shown, it is written', async () => {
    const r = redis('old', 'new');
    r.edit('mine');
    expect(await applyPendingChanges(r.deps, 't1', 'redis')).toBe('failed');
    expect(r.tab().applyError).toBe(`Apply failed: ${EDIT_AGAIN}`);
    expect(r.shown()).toBe('new');
    // Read again, the page changes nothing for the edit: it still began on "old".
    await r.deps.refresh('t1');
    expect(await applyPendingChanges(r.deps, 't1', 'redis')).toBe('failed');
    expect(r.tab().applyError).toBe(`Apply failed: ${EDIT_AGAIN}`);
    r.deps.setEditState('t1', { edits: {}, originals: {} });
    r.edit('mine');
    expect(await applyPendingChanges(r.deps, 't1', 'redis')).toBe('written');
    expect(r.stored()).toBe('mine');
    expect(r.tab().applyError).toBeNull();
  });

  it('a refused delete goes through once the page is read again', async () => {
    const r = redis('old', 'new');
    const hooks: DeleteHooks = { mark: () => {}, untick: () => {} };
    await deleteRow(r.deps, 't1', { rowKey: row, key: { key: 'a' } }, hooks);
    expect(r.tab().applyError).toBe(`Delete failed: ${DELETE_AGAIN}`);
    expect(r.stored()).toBe('new');
    await r.deps.refresh('t1');
    await deleteRow(r.deps, 't1', { rowKey: row, key: { key: 'a' } }, hooks);
    expect(r.tab().applyError).toBeNull();
    expect(r.stored()).toBeUndefined();
  });
});
