import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createSavedQueryStore, LOAD_ERROR, type SavedQuery } from './savedQueryStore';
import { PERSIST_ERROR } from './savedQueriesWriter';
import type { SettingsFile } from './settingsFile';
import type { JsonValue } from './types';

/** A settings file in memory whose reads and writes can be held or made to fail. */
function fakeFile(initial: JsonValue | undefined) {
  const state = {
    value: initial,
    puts: [] as SavedQuery[][],
    failGet: false,
    failPut: null as string | null,
    holdGet: null as Promise<void> | null,
    holdPut: null as Promise<void> | null,
    inFlight: 0,
    maxInFlight: 0,
  };
  const file: SettingsFile = {
    async get() {
      if (state.holdGet) await state.holdGet;
      if (state.failGet) throw 'unreadable file';
      return state.value;
    },
    async put(value) {
      state.inFlight++;
      state.maxInFlight = Math.max(state.maxInFlight, state.inFlight);
      try {
        if (state.holdPut) await state.holdPut;
        if (state.failPut) throw state.failPut;
        state.value = value;
        state.puts.push(value as unknown as SavedQuery[]);
        return null;
      } finally {
        state.inFlight--;
      }
    },
  };
  return { state, file };
}

function gate() {
  let open!: () => void;
  const promise = new Promise<void>((r) => (open = r));
  return { promise, open };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

function storeOver(initial: JsonValue | undefined) {
  const fake = fakeFile(initial);
  let clock = 1000;
  let n = 0;
  const store = createSavedQueryStore({ file: fake.file, now: () => ++clock, newId: () => `q${++n}` });
  return { ...fake, store, s: () => store.getState() };
}

const input = (name: string, database?: string) => ({
  name,
  query: `SELECT '${name}'`,
  connectionId: 'c1',
  database,
  driver: 'sqlite',
});

const names = (list: readonly SavedQuery[]) => list.map((q) => q.name);

describe('saved queries', () => {
  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });
  afterEach(() => vi.restoreAllMocks());

  it.each<[string, JsonValue | undefined, boolean]>([
    ['a missing key', undefined, false],
    ['an object in place of the list', { a: 1 }, false],
    ['a file that cannot be read', [], true],
  ])('%s loads as an empty list and ends hydration', async (_, value, fail) => {
    const { state, store, s } = storeOver(value);
    state.failGet = fail;
    await s().hydrate();
    expect(store.getState()).toMatchObject({ saved: [], hydrated: true });
    if (fail) expect(console.error).toHaveBeenCalledWith(LOAD_ERROR, 'unreadable file');
  });

  it('keeps the newest first, writes members in order and leaves out an absent database', async () => {
    const { state, s } = storeOver([]);
    await s().hydrate();
    s().addQuery(input('A', 'main'));
    s().addQuery(input('B'));
    const c = s().addQuery(input('C', ''));
    expect(await c.written).toBeNull();
    expect(c.id).toBe('q3');
    await s().updateQuery('q1', 'SELECT 2');
    expect(names(s().saved)).toEqual(['C', 'B', 'A']);
    const stored = state.value as unknown as SavedQuery[];
    expect(Object.keys(stored[2] ?? {})).toEqual([
      'name', 'query', 'connectionId', 'database', 'driver', 'id', 'createdAt', 'updatedAt',
    ]);
    expect(stored[2]).toMatchObject({ query: 'SELECT 2', database: 'main' });
    expect((stored[2]?.updatedAt ?? 0) > (stored[2]?.createdAt ?? 0)).toBe(true);
    expect('database' in (stored[0] ?? {})).toBe(false);
    expect('database' in (stored[1] ?? {})).toBe(false);
  });

  it('renames only to a different name, and writes nothing otherwise', async () => {
    const { state, s } = storeOver([]);
    await s().hydrate();
    await s().addQuery(input('A')).written;
    const writes = state.puts.length;
    await s().renameQuery('q1', 'A');
    await s().renameQuery('missing', 'B');
    expect(state.puts.length).toBe(writes);
    await s().renameQuery('q1', 'B');
    expect(names(state.puts.at(-1) ?? [])).toEqual(['B']);
  });

  it('reports a failed write to the caller, keeping the list in memory', async () => {
    const { state, s } = storeOver([]);
    await s().hydrate();
    state.failPut = 'cannot write settings file saved_queries.json: Is a directory';
    const added = s().addQuery(input('A'));
    expect(await added.written).toBe('cannot write settings file saved_queries.json: Is a directory');
    expect(await s().updateQuery(added.id, 'x')).toBe(state.failPut);
    expect(console.error).toHaveBeenCalledWith(PERSIST_ERROR, state.failPut);
    expect(names(s().saved)).toEqual(['A']);
    state.failPut = null;
    expect(await s().removeQuery(added.id)).toBeNull();
  });

  it('writes one list at a time and the latest list lands last', async () => {
    const { state, s } = storeOver([]);
    await s().hydrate();
    const held = gate();
    state.holdPut = held.promise;
    const first = s().addQuery(input('A'));
    await settle();
    const second = s().addQuery(input('B'));
    const removed = s().removeQuery(first.id);
    held.open();
    expect(await Promise.all([first.written, second.written, removed])).toEqual([null, null, null]);
    expect(state.maxInFlight).toBe(1);
    // The pass in flight carried A; the two later changes share the next pass.
    expect(state.puts.map(names)).toEqual([['A'], ['B']]);
    expect(names(state.value as unknown as SavedQuery[])).toEqual(['B']);
  });

  it('writes nothing before the stored list is read, then keeps both', async () => {
    const { state, s } = storeOver([
      { name: 'Old', query: 'SELECT 0', connectionId: 'c1', driver: 'sqlite', id: 'old', createdAt: 1, updatedAt: 1 },
    ]);
    const held = gate();
    state.holdGet = held.promise;
    const hydrating = s().hydrate();
    const added = s().addQuery(input('New'));
    await settle();
    expect(state.puts).toEqual([]);
    held.open();
    await hydrating;
    expect(await added.written).toBeNull();
    expect(names(s().saved)).toEqual(['New', 'Old']);
    expect(state.puts.map(names)).toEqual([['New', 'Old']]);
  });
});
