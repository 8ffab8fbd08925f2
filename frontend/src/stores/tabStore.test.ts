import { describe, expect, it, vi } from 'vitest';
import { createTabStore, keepColumns, type TabDeps } from './tabStore';
import type { QueryResult } from './types';

const result = (rows: unknown[][], columns = ['id']): QueryResult => ({
  columns: columns.map((name) => ({ name, dataType: 'int', isNullable: false, isPrimaryKey: true })),
  rows: rows as QueryResult['rows'],
  affectedRows: 0,
  executionTimeMs: 1,
});

/** Calls that wait until the test answers them, in any order. */
function controlled() {
  const calls: Array<{ args: unknown[]; resolve(r: QueryResult): void; reject(e: unknown): void }> = [];
  const fn = (...args: unknown[]) =>
    new Promise<QueryResult>((resolve, reject) => calls.push({ args, resolve, reject }));
  return { calls, fn };
}

function setup(driver = 'postgres', databases: readonly string[] = []) {
  const q = controlled();
  const rows = controlled();
  const deps: TabDeps = {
    execute_query: q.fn,
    get_rows: rows.fn,
    driverOf: () => driver,
    databasesOf: () => databases,
    openResults: vi.fn(),
  };
  const store = createTabStore(deps);
  return { store, s: () => store.getState(), q: q.calls, rows: rows.calls, deps };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('tab management', () => {
  it('numbers tabs for the whole run and titles query tabs by the counter', () => {
    const { s } = setup();
    void s().openTableTab('c', 'db', 'users');
    s().addTab('c');
    s().addTab('c', 'Query - local', 'db');
    expect(s().tabs.map((t) => [t.id, t.title])).toEqual([
      ['tab-1', 'users'],
      ['tab-2', 'Query 2'],
      ['tab-3', 'Query - local'],
    ]);
    s().closeAllTabs();
    s().addTab('c', '');
    expect(s().tabs[0]).toMatchObject({ id: 'tab-4', title: 'Query 4' });
    expect(s().activeTabId).toBe('tab-4');
  });

  it.each<[string, string, string | null, string[], string | null]>([
    // operation, target, active before, tabs left, active after
    ['removeTab', 'tab-2', 'tab-2', ['tab-1', 'tab-3'], 'tab-3'],
    ['removeTab', 'tab-3', 'tab-3', ['tab-1', 'tab-2'], 'tab-2'],
    ['removeTab', 'tab-1', 'tab-3', ['tab-2', 'tab-3'], 'tab-3'],
    ['closeOtherTabs', 'tab-2', 'tab-1', ['tab-2'], 'tab-2'],
    ['closeTabsToRight', 'tab-1', 'tab-3', ['tab-1'], 'tab-1'],
    ['closeTabsToRight', 'tab-2', 'tab-1', ['tab-1', 'tab-2'], 'tab-1'],
    ['closeTabsToLeft', 'tab-2', 'tab-1', ['tab-2', 'tab-3'], 'tab-2'],
    ['closeTabsToLeft', 'tab-3', 'tab-3', ['tab-3'], 'tab-3'],
    ['closeTabsToRight', 'tab-9', 'tab-2', ['tab-1', 'tab-2', 'tab-3'], 'tab-2'],
  ])('%s(%s) with %s active', (op, target, active, left, activeAfter) => {
    const { s } = setup();
    s().addTab('c');
    s().addTab('c');
    s().addTab('c');
    if (active) s().setActiveTab(active);
    (s()[op as 'removeTab'] as (id: string) => void)(target);
    expect(s().tabs.map((t) => t.id)).toEqual(left);
    expect(s().activeTabId).toBe(activeAfter);
  });

  it('removing the only tab leaves no active tab', () => {
    const { s } = setup();
    s().addTab('c');
    s().removeTab('tab-1');
    expect(s().activeTabId).toBeNull();
  });

  it('duplicates right after the source: a query copy drops its result, a table copy shares it', async () => {
    const { s, rows } = setup();
    s().addTab('c');
    void s().openTableTab('c', 'db', 't');
    rows[0]?.resolve(result([[1]]));
    await settle();
    s().updateQuery('tab-1', 'SELECT 1');
    s().duplicateTab('tab-1');
    s().duplicateTab('tab-2');
    const [q, qCopy, table, tableCopy] = s().tabs;
    expect(qCopy).toMatchObject({ id: 'tab-3', title: 'Query 1 (copy)', query: 'SELECT 1', result: null });
    expect(tableCopy).toMatchObject({ id: 'tab-4', title: 't (copy)', mode: 'table' });
    expect(tableCopy?.result).toBe(table?.result);
    expect(q?.id).toBe('tab-1');
    expect(s().activeTabId).toBe('tab-4');
  });
});

describe('running queries', () => {
  it('sends nothing for blank text and null for an empty database, opening the results panel', async () => {
    const { s, q, deps } = setup();
    s().addTab('c', undefined, '');
    s().updateQuery('tab-1', '   \n ');
    await s().executeQuery('tab-1');
    expect(q).toHaveLength(0);
    expect(deps.openResults).not.toHaveBeenCalled();

    s().updateQuery('tab-1', ' SELECT 1 ');
    void s().executeQuery('tab-1');
    expect(q[0]?.args).toEqual(['c', ' SELECT 1 ', null]);
    expect(deps.openResults).toHaveBeenCalled();
    expect(s().tabs[0]?.isExecuting).toBe(true);
  });

  it('sends the database the picker shows: none for a name the connection does not list', async () => {
    const cases: Array<[string, readonly string[], string | null]> = [
      ['shop', ['public', 'sales'], null],
      ['sales', ['public', 'sales'], 'sales'],
      ['shop', ['mysql', 'shop'], 'shop'],
      ['shop', [], 'shop'],
    ];
    for (const [database, names, sent] of cases) {
      const { s, q } = setup('postgres', names);
      s().addTab('c', undefined, database);
      void s().executeQueryWithText('tab-1', 'SELECT count(*) FROM many');
      expect(q[0]?.args[2]).toBe(sent);
    }
  });

  it('keeps the previous result when a run fails and clears the error on the next run', async () => {
    const { s, q } = setup();
    s().addTab('c', undefined, 'db');
    void s().executeQueryWithText('tab-1', 'SELECT 1');
    q[0]?.resolve(result([[1]]));
    await settle();
    void s().executeQueryWithText('tab-1', 'bad');
    q[1]?.reject('Database error: syntax');
    await settle();
    expect(s().tabs[0]).toMatchObject({ isExecuting: false, error: 'Database error: syntax' });
    expect(s().tabs[0]?.result?.rows).toEqual([[1]]);
    void s().executeQueryWithText('tab-1', 'SELECT 2');
    expect(s().tabs[0]?.error).toBeNull();
  });

  it('drops the answer of a cancelled run, also when a new run follows it', async () => {
    const { s, q } = setup();
    s().addTab('c');
    void s().executeQueryWithText('tab-1', 'SELECT slow');
    s().cancelQuery('tab-1');
    expect(s().tabs[0]?.isExecuting).toBe(false);
    void s().executeQueryWithText('tab-1', 'SELECT fast');
    q[0]?.resolve(result([['slow']]));
    await settle();
    expect(s().tabs[0]).toMatchObject({ isExecuting: true, result: null });
    q[1]?.resolve(result([['fast']]));
    await settle();
    expect(s().tabs[0]?.result?.rows).toEqual([['fast']]);
  });

  it('lets only the latest run land when an older one answers last', async () => {
    const { s, q } = setup();
    s().addTab('c');
    void s().executeQueryWithText('tab-1', 'first');
    void s().executeQueryWithText('tab-1', 'second');
    q[1]?.resolve(result([['second']]));
    await settle();
    q[0]?.reject('Database error: late');
    await settle();
    expect(s().tabs[0]).toMatchObject({ isExecuting: false, error: null });
    expect(s().tabs[0]?.result?.rows).toEqual([['second']]);
  });

  it('ignores answers for a tab closed meanwhile', async () => {
    const { s, q } = setup();
    s().addTab('c');
    s().addTab('c');
    void s().executeQueryWithText('tab-1', 'x');
    s().removeTab('tab-1');
    q[0]?.resolve(result([[1]]));
    await settle();
    expect(s().tabs.map((t) => t.id)).toEqual(['tab-2']);
  });
});

describe('table tabs', () => {
  it('opens one tab per table, in document view for MongoDB', async () => {
    const mongo = setup('mongodb');
    void mongo.s().openTableTab('m', 'db', 'people');
    await mongo.s().openTableTab('m', 'db', 'people');
    expect(mongo.s().tabs).toHaveLength(1);
    expect(mongo.rows).toHaveLength(1);
    expect(mongo.rows[0]?.args).toEqual(['m', 'db', 'people', 100, 0, []]);
    expect(mongo.s().tabs[0]).toMatchObject({ viewMode: 'document', isExecuting: true, page: 0 });

    const sql = setup();
    void sql.s().openTableTab('c', 'db', 'users');
    expect(sql.s().tabs[0]?.viewMode).toBe('table');
  });

  // A tab that never held a result shows its error with no toolbar (which needs a
  // result): nothing is made up for it, and nothing else is asked of the table.
  const REDIS_LIMIT =
    'Database error: The page holds more than 256 MiB of values as the answer writes them ' +
    '(JSON text, where a NUL byte takes 6 bytes); read fewer values from a query tab';
  const MONGO_LIMIT =
    'Database error: The page holds more than 256 MiB of values, the documents read and their JSON text counted ' +
    'together; read fewer values from a query tab';
  it.each([
    ['redis', 'string', REDIS_LIMIT],
    ['mongodb', 'docs', MONGO_LIMIT],
    ['postgres', 'v', 'Database error: division by zero'],
  ])('a %s table whose first page fails holds no result, only the error', async (driver, table, refusal) => {
    const { s, rows, q, deps } = setup(driver);
    // The command client can list the columns; a failed page must not reach for them.
    const listColumns = vi.fn(async () => result([], ['key', 'value']).columns);
    Object.assign(deps, { list_columns: listColumns });
    void s().openTableTab('c', '0', table);
    rows[0]?.reject(refusal);
    await settle();
    expect(s().tabs[0]).toMatchObject({ error: refusal, isExecuting: false, result: null });
    expect(listColumns).not.toHaveBeenCalled();
    expect(rows).toHaveLength(1);
    expect(q).toHaveLength(0);

    // A reload that answers shows the page; a later refusal keeps it shown under the error.
    void s().refreshTableTab('tab-1');
    rows[1]?.resolve(result([['small:1', 'v']], ['key', 'value']));
    await settle();
    expect(s().tabs[0]).toMatchObject({ error: null, result: { rows: [['small:1', 'v']] } });
    void s().refreshTableTab('tab-1');
    rows[2]?.reject(refusal);
    await settle();
    expect(s().tabs[0]).toMatchObject({ error: refusal, result: { rows: [['small:1', 'v']] } });
  });

  it('pages with offset page × 100, keeps the page on failure and recovers on reload', async () => {
    const { s, rows } = setup();
    void s().openTableTab('c', 'db', 't');
    rows[0]?.resolve(result([[1]]));
    await settle();
    s().setTabFilters('tab-1', [{ logic: 'and', column: 'id', operator: 'gt', value: '5' }]);
    void s().loadTablePage('tab-1', 3);
    expect(rows[1]?.args).toEqual(['c', 'db', 't', 100, 300, [{ logic: 'and', column: 'id', operator: 'gt', value: '5' }]]);
    rows[1]?.reject('Database error: timeout');
    await settle();
    expect(s().tabs[0]).toMatchObject({ page: 3, error: 'Database error: timeout', isExecuting: false });

    void s().refreshTableTab('tab-1');
    expect(rows[2]?.args[4]).toBe(300);
    rows[2]?.resolve(result([], []));
    await settle();
    expect(s().tabs[0]?.error).toBeNull();
    expect(s().tabs[0]?.result?.columns.map((c) => c.name)).toEqual(['id']);
  });

  it('labels rows with the page that was asked for last', async () => {
    const { s, rows } = setup();
    void s().openTableTab('c', 'db', 't');
    rows[0]?.resolve(result([[0]]));
    await settle();
    void s().loadTablePage('tab-1', 1);
    void s().loadTablePage('tab-1', 2);
    rows[2]?.resolve(result([[200]]));
    await settle();
    rows[1]?.resolve(result([[100]]));
    await settle();
    expect(s().tabs[0]).toMatchObject({ page: 2, isExecuting: false });
    expect(s().tabs[0]?.result?.rows).toEqual([[200]]);
  });

  it('does nothing for a query tab or a table tab without a database', async () => {
    const { s, rows } = setup();
    s().addTab('c');
    await s().refreshTableTab('tab-1');
    await s().loadTablePage('tab-1', 2);
    expect(rows).toHaveLength(0);
    expect(s().tabs[0]?.page).toBe(0);
  });
});

describe('keepColumns', () => {
  const withCols = result([[1]]);
  const empty = result([], []);
  it.each([
    ['an answer with columns wins', withCols, result([[2]], ['x']), ['x']],
    ['an empty answer keeps the previous headers', withCols, empty, ['id']],
    ['an empty answer without a previous result stays empty', null, empty, []],
  ])('%s', (_name, previous, answer, names) => {
    expect(keepColumns(previous, answer).columns.map((c) => c.name)).toEqual(names);
  });
});
