import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn(async (..._args: unknown[]) => null);
// Results travel by invokeResult, every other answer by invoke; both send the same argument object.
vi.mock('../bridge/transport', () => ({
  invoke: (...args: unknown[]) => invoke(...args),
  invokeResult: (...args: unknown[]) => invoke(...args),
}));

const c = await import('./commands');

describe('argument objects of the commands', () => {
  beforeEach(() => invoke.mockClear());

  it.each<[string, () => Promise<unknown>, string, Record<string, unknown>]>([
    ['execute_query without a database', () => c.execute_query('c1', 'SELECT 1'), 'execute_query',
      { connectionId: 'c1', query: 'SELECT 1', database: null }],
    ['execute_query with a database', () => c.execute_query('c1', 'SELECT 1', 'db'), 'execute_query',
      { connectionId: 'c1', query: 'SELECT 1', database: 'db' }],
    ['get_rows without filters', () => c.get_rows('c1', 'db', 't', 100, 300), 'get_rows',
      { connectionId: 'c1', database: 'db', table: 't', limit: 100, offset: 300, filters: [] }],
    ['list_columns with a missing table', () => c.list_columns('c1', 'db'), 'list_columns',
      { connectionId: 'c1', database: 'db' }],
    ['add_column keeps a null default', () => c.add_column('c1', 'db', 't', 'n', 'INT', true, null), 'add_column',
      { connectionId: 'c1', database: 'db', table: 't', columnName: 'n', dataType: 'INT', nullable: true, defaultValue: null }],
    ['is_packaged_msix', () => c.is_packaged_msix(), 'is_packaged_msix', {}],
  ])('%s', async (_name, run, cmd, args) => {
    await run();
    expect(invoke).toHaveBeenCalledWith(cmd, args);
    const sent = invoke.mock.calls[0]?.[1] as Record<string, unknown>;
    expect(Object.keys(sent)).toEqual(Object.keys(args));
  });
});
