import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { runWithConcurrency } from './runWithConcurrency';
import { createSchemaStore, type SchemaDeps } from './schemaStore';
import type { ColumnInfo, TableInfo } from './types';

const table = (name: string): TableInfo => ({ name, tableType: 'BASE TABLE' });
const column = (name: string): ColumnInfo => ({ name, dataType: 'int', isNullable: false, isPrimaryKey: true });
const settle = async () => {
  for (let i = 0; i < 20; i++) await new Promise((r) => setTimeout(r, 0));
};

describe('bounded runner', () => {
  it('starts items in order with at most the limit in flight', async () => {
    const started: number[] = [];
    let inFlight = 0;
    let most = 0;
    await runWithConcurrency([1, 2, 3, 4, 5, 6, 7, 8, 9, 10], 4, async (n) => {
      started.push(n);
      most = Math.max(most, ++inFlight);
      await new Promise((r) => setTimeout(r, 11 - n));
      inFlight--;
    });
    expect(started).toEqual([1, 2, 3, 4, 5, 6, 7, 8, 9, 10]);
    expect(most).toBe(4);
  });

  it('fails after the other lanes finish when one item fails', async () => {
    const done: number[] = [];
    const run = runWithConcurrency([1, 2, 3], 2, async (n) => {
      if (n === 1) throw new Error('bad');
      done.push(n);
    });
    await expect(run).rejects.toThrow('bad');
    expect(done).toEqual([2, 3]);
  });
});

describe('schema tree', () => {
  beforeEach(() => vi.spyOn(console, 'warn').mockImplementation(() => {}));
  afterEach(() => vi.restoreAllMocks());

  function store(tables: string[], failingColumns: string[] = []) {
    const deps: SchemaDeps = {
      list_databases: vi.fn(async () => ['app', 'other']),
      list_tables: vi.fn(async () => tables.map(table)),
      list_columns: vi.fn(async (_c: string, _d: string, t: string) => {
        if (failingColumns.includes(t)) throw 'Database error: gone';
        return [column(`${t}_id`)];
      }),
    };
    return { deps, s: createSchemaStore(deps) };
  }

  it('loads tables, expands the database and fills every table with columns', async () => {
    const { deps, s } = store(['a', 'b', 'c'], ['b']);
    await s.getState().loadDatabases('c1');
    await s.getState().loadTables('c1', 'app');
    await settle();
    const [app] = s.getState().getNodes('c1');
    expect(app?.isExpanded).toBe(true);
    expect(app?.children?.map((t) => t.children?.map((c) => c.name))).toEqual([['a_id'], undefined, ['c_id']]);
    expect(deps.list_columns).toHaveBeenCalledTimes(3);
    expect(console.warn).toHaveBeenCalledWith('loadColumns failed for app.b:', 'Database error: gone');
  });

  it('expands an empty database without any column request', async () => {
    const { deps, s } = store([]);
    await s.getState().loadDatabases('c1');
    await s.getState().loadTables('c1', 'app');
    expect(s.getState().getNodes('c1')[0]).toMatchObject({ isExpanded: true, children: [] });
    expect(deps.list_columns).not.toHaveBeenCalled();
  });

  it('reloading databases brings every node back collapsed and without tables', async () => {
    const { s } = store(['a']);
    await s.getState().loadDatabases('c1');
    await s.getState().loadTables('c1', 'app');
    await s.getState().loadDatabases('c1');
    expect(s.getState().getNodes('c1')[0]).toEqual({ type: 'database', name: 'app', isExpanded: false });
  });

  it('toggles by path and ignores paths that match nothing', async () => {
    const { s } = store(['a']);
    await s.getState().loadDatabases('c1');
    const before = s.getState().schemas;
    s.getState().toggleNode('c1', ['app', 'a']);
    s.getState().toggleNode('c1', ['nope']);
    s.getState().toggleNode('c1', ['app', 'a', 'x']);
    s.getState().toggleNode('never', ['app']);
    expect(s.getState().schemas).toBe(before);

    await s.getState().loadTables('c1', 'app');
    s.getState().toggleNode('c1', ['app', 'a']);
    s.getState().toggleNode('c1', ['other']);
    const [app, other] = s.getState().getNodes('c1');
    expect(app?.children?.[0]?.isExpanded).toBe(true);
    expect(other?.isExpanded).toBe(true);
    expect(other).not.toBe(before.c1?.nodes[1]);
  });

  it('keeps the old nodes when the database list fails, and reads an unknown connection as empty', async () => {
    const { deps, s } = store(['a']);
    await s.getState().loadDatabases('c1');
    deps.list_databases = async () => {
      throw 'Connection not found: c1';
    };
    await s.getState().loadDatabases('c1');
    expect(s.getState().getNodes('c1').map((n) => n.name)).toEqual(['app', 'other']);
    expect(s.getState().getIsLoading('c1')).toBe(false);
    expect(s.getState().getNodes('x')).toEqual([]);
    s.getState().removeConnection('x');
    s.getState().removeConnection('c1');
    expect(s.getState().schemas).toEqual({});
  });

  it('never lets an older answer land on nodes that a later load replaced', async () => {
    const { deps, s } = store(['a']);
    const columnAnswers: Array<(v: ColumnInfo[]) => void> = [];
    const tableAnswers: Array<(v: TableInfo[]) => void> = [];
    deps.list_columns = () => new Promise((r) => columnAnswers.push(r));
    await s.getState().loadDatabases('c1');
    // The first load's tables arrive and their column loads start.
    deps.list_tables = () => new Promise((r) => tableAnswers.push(r));
    const first = s.getState().loadTables('c1', 'app');
    tableAnswers[0]?.([table('a')]);
    await first;
    await settle();
    // A reload: its tables and its columns arrive before the first load's columns.
    const second = s.getState().loadTables('c1', 'app');
    const third = s.getState().loadTables('c1', 'app');
    tableAnswers[2]?.([table('a')]);
    await third;
    await settle();
    columnAnswers[1]?.([column('new_id')]);
    await settle();
    columnAnswers[0]?.([column('old_id')]);
    tableAnswers[1]?.([table('stale')]);
    await second;
    await settle();
    const tables = s.getState().getNodes('c1')[0]?.children;
    expect(tables?.map((t) => [t.name, t.children?.map((c) => c.name)])).toEqual([['a', ['new_id']]]);
  });

  it('drops a column answer whose table went away meanwhile', async () => {
    const { deps, s } = store(['a']);
    const answers: Array<(v: ColumnInfo[]) => void> = [];
    deps.list_columns = () => new Promise((r) => answers.push(r));
    await s.getState().loadDatabases('c1');
    const load = s.getState().loadColumns('c1', 'app', 'a');
    await s.getState().loadTables('c1', 'app');
    s.getState().removeConnection('c1');
    answers.forEach((answer) => answer([column('x')]));
    await load;
    await settle();
    expect(s.getState().schemas).toEqual({ c1: { nodes: [], isLoading: false } });
  });
});
