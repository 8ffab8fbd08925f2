import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ProfileSecrets } from './commands';
import { createConnectionStore, setAsideNotice, type ConnectionDeps } from './connectionStore';
import type { SettingsFile } from './settingsFile';
import type { ConnectionConfig, JsonObject, JsonValue } from './types';

const profile = (id: string, extra: Partial<ConnectionConfig> = {}): ConnectionConfig & JsonObject => ({
  id, name: id, driver: 'postgres', host: 'localhost', port: 5432, username: 'u', password: '', ...extra,
}) as ConnectionConfig & JsonObject;

/** A settings file and a credential store in memory, with hooks to fail or hold calls. */
function fakes(fileValue: JsonValue | undefined, entries: Record<string, ProfileSecrets> = {}) {
  const state = {
    file: fileValue,
    entries: { ...entries },
    puts: [] as JsonValue[],
    unreadable: new Set<string>(),
    failWrites: false,
    failLoad: false,
    /** Where an unreadable file goes on the first write. */
    setAsideTo: '/config/connections.json.unreadable-20250101T000000Z',
    hold: null as Promise<void> | null,
    inFlight: 0,
    maxInFlight: 0,
  };
  const file: SettingsFile = {
    async get() {
      if (state.failLoad) throw 'unreadable file';
      return state.file;
    },
    async put(value) {
      state.inFlight++;
      state.maxInFlight = Math.max(state.maxInFlight, state.inFlight);
      if (state.hold) await state.hold;
      state.inFlight--;
      state.file = value;
      state.puts.push(value);
      // Like the settings file: a write after a failed opening moves the old file aside.
      const movedTo = state.failLoad ? state.setAsideTo : null;
      state.failLoad = false;
      return movedTo;
    },
  };
  const deps: ConnectionDeps = {
    file,
    credentials: {
      async read(id) {
        if (state.unreadable.has(id)) throw 'keyring locked';
        return state.entries[id] ?? null;
      },
      async write(id, secrets) {
        if (state.failWrites) throw 'no Secret Service';
        state.entries[id] = secrets;
      },
      async remove(id) {
        delete state.entries[id];
      },
    },
    connect: vi.fn(async (c: ConnectionConfig) => c.id),
    disconnect: vi.fn(async () => null),
    testConnection: vi.fn(async () => 'Connection successful'),
  };
  return { state, deps };
}

const settle = () => new Promise((r) => setTimeout(r, 0));

describe('loading saved profiles', () => {
  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });
  afterEach(() => vi.restoreAllMocks());

  it.each<[string, JsonValue | undefined]>([
    ['no file yet', []],
    ['an object in place of the list', { a: 1 }],
    ['a missing key', undefined],
  ])('%s gives an empty list', async (_name, value) => {
    const { deps } = fakes(value);
    const store = createConnectionStore(deps);
    await store.getState().hydrate();
    expect(store.getState()).toMatchObject({ saved: [], hydrated: true });
  });

  it('ends the loading view when the file cannot be read, and logs it', async () => {
    const { state, deps } = fakes([]);
    state.failLoad = true;
    const store = createConnectionStore(deps);
    await store.getState().hydrate();
    expect(store.getState()).toMatchObject({ saved: [], hydrated: true });
    expect(console.error).toHaveBeenCalledWith('Failed to load connections:', 'unreadable file');
  });

  it('writes a fresh list after an unreadable file and tells the user once where the old one went', async () => {
    const { state, deps } = fakes([]);
    state.failLoad = true;
    const store = createConnectionStore(deps);
    await store.getState().hydrate();
    expect(store.getState().notice).toBeNull();

    store.getState().addSaved(profile('a'));
    await settle();
    expect(state.file).toEqual([profile('a')]);
    expect(store.getState().notice).toBe(setAsideNotice(state.setAsideTo));
    store.getState().dismissNotice();
    store.getState().addSaved(profile('b'));
    await settle();
    expect(state.file).toEqual([profile('a'), profile('b')]);
    expect(store.getState().notice).toBeNull();
  });

  it('keeps entries that are not readable profiles in the file, near their places', async () => {
    const odd = [42, { id: 7, name: 'no text id' }, null, 'text'];
    const { state, deps } = fakes([profile('a'), odd[0]!, profile('b'), odd[1]!, odd[2]!, odd[3]!]);
    const store = createConnectionStore(deps);
    await store.getState().hydrate();
    expect(store.getState().saved.map((p) => p.id)).toEqual(['a', 'b']);

    store.getState().updateSaved(profile('b', { name: 'renamed' }));
    await settle();
    expect(state.file).toEqual([profile('a'), 42, profile('b', { name: 'renamed' }), odd[1], null, 'text']);
    store.getState().removeSaved('a');
    store.getState().addSaved(profile('c'));
    await settle();
    expect(state.file).toEqual([profile('b', { name: 'renamed' }), 42, profile('c'), odd[1], null, 'text']);
  });

  it('fills secrets from the credential store and moves clear ones there on the next change', async () => {
    const { state, deps } = fakes([profile('a'), profile('legacy', { password: 'clear' })], { a: { password: 'pa' } });
    const store = createConnectionStore(deps);
    await store.getState().hydrate();
    expect(store.getState().saved.map((p) => p.password)).toEqual(['pa', 'clear']);
    expect(state.puts).toHaveLength(0);

    store.getState().addSaved(profile('b', { password: 'pb' }));
    await settle();
    expect(state.file).toEqual([profile('a'), profile('legacy'), profile('b')]);
    expect(state.entries).toEqual({ a: { password: 'pa' }, legacy: { password: 'clear' }, b: { password: 'pb' } });
  });

  it('reads a connection string stored in clear and moves its password out on the next change', async () => {
    const uri = 'postgresql://app:pw@db/app';
    const { state, deps } = fakes([profile('old', { connectionString: uri })]);
    const store = createConnectionStore(deps);
    await store.getState().hydrate();
    expect(store.getState().saved[0]?.connectionString).toBe(uri);

    store.getState().addSaved(profile('b'));
    await settle();
    expect(state.file).toEqual([profile('old', { connectionString: 'postgresql://app@db/app' }), profile('b')]);
    expect(state.entries).toEqual({ old: { connectionString: uri } });
  });

  it('never rewrites or deletes an entry it could not read', async () => {
    const { state, deps } = fakes([profile('a'), profile('b')], { a: { password: 'pa' }, b: { password: 'pb' } });
    state.unreadable.add('a').add('b');
    const store = createConnectionStore(deps);
    await store.getState().hydrate();
    expect(store.getState().unreadSecretIds).toEqual(['a', 'b']);

    // An edit without a new password keeps a's entry; b's keyring unlocks on the way.
    state.unreadable.delete('b');
    store.getState().updateSaved(profile('a', { name: 'renamed' }));
    await settle();
    expect(state.entries).toEqual({ a: { password: 'pa' }, b: { password: 'pb' } });
    expect(store.getState().unreadSecretIds).toEqual(['a']);
    expect(store.getState().saved[1]?.password).toBe('pb');

    // A password the user types replaces the entry.
    store.getState().updateSaved(profile('a', { name: 'renamed', password: 'new' }));
    await settle();
    expect(state.entries.a).toEqual({ password: 'new' });
    expect(store.getState().unreadSecretIds).toEqual([]);
  });
});

describe('writing saved profiles', () => {
  beforeEach(() => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
  });
  afterEach(() => vi.restoreAllMocks());

  it('adds at the end, replaces by id in place, and updates only known ids', async () => {
    const { deps } = fakes([]);
    const store = createConnectionStore(deps);
    await store.getState().hydrate();
    const s = store.getState();
    s.addSaved(profile('a'));
    s.addSaved(profile('b'));
    s.addSaved(profile('a', { name: 'A' }));
    s.updateSaved(profile('zz'));
    expect(store.getState().saved.map((p) => p.name)).toEqual(['A', 'b']);
  });

  it('runs one write at a time and lands the latest list last', async () => {
    const { state, deps } = fakes([]);
    const store = createConnectionStore(deps);
    await store.getState().hydrate();
    let release!: () => void;
    state.hold = new Promise<void>((r) => (release = r));

    store.getState().addSaved(profile('a'));
    await settle();
    store.getState().addSaved(profile('b'));
    store.getState().removeSaved('a');
    state.hold = null;
    release();
    await settle();
    await settle();

    expect(state.maxInFlight).toBe(1);
    expect(state.file).toEqual([profile('b')]);
    expect(state.puts).toHaveLength(2);
  });

  it('deletes a removed profile entry only after the file stops listing it', async () => {
    const { state, deps } = fakes([profile('a')], { a: { password: 'pa' } });
    const store = createConnectionStore(deps);
    await store.getState().hydrate();
    const removeSpy = vi.spyOn(deps.credentials, 'remove');
    deps.file.put = async () => {
      expect(state.entries.a).toBeDefined();
      throw 'disk full';
    };
    store.getState().removeSaved('a');
    await settle();
    expect(state.entries.a).toEqual({ password: 'pa' });
    expect(removeSpy).not.toHaveBeenCalledWith('a');

    deps.file.put = async (v) => {
      state.file = v;
      return null;
    };
    store.getState().addSaved(profile('b'));
    await settle();
    expect(state.file).toEqual([profile('b')]);
    expect(state.entries.a).toBeUndefined();
  });

  it('reports a failed secret write for the dialog and still writes the file without it', async () => {
    const { state, deps } = fakes([]);
    state.failWrites = true;
    const store = createConnectionStore(deps);
    await store.getState().hydrate();
    store.getState().addSaved(profile('a', { password: 'pa' }));
    await settle();
    expect(store.getState().secretWriteError).toBe('no Secret Service');
    expect(state.file).toEqual([profile('a')]);
    expect(store.getState().saved[0]?.password).toBe('pa');

    state.failWrites = false;
    store.getState().updateSaved(profile('a', { password: 'pa' }));
    await settle();
    expect(store.getState().secretWriteError).toBeNull();
  });

  it('keeps a failed secret write beside the profile it concerns until that profile writes well', async () => {
    const { deps } = fakes([]);
    const refused = new Set(['a']);
    const write = deps.credentials.write;
    deps.credentials.write = async (id, secrets) => {
      if (refused.has(id)) throw `no entry for ${id}`;
      return write(id, secrets);
    };
    const store = createConnectionStore(deps);
    await store.getState().hydrate();
    store.getState().addSaved(profile('a', { password: 'pa' }));
    store.getState().addSaved(profile('b', { password: 'pb' }));
    await settle();
    expect(store.getState().secretWriteErrors).toEqual({ a: 'no entry for a' });

    refused.add('b');
    refused.delete('a');
    store.getState().updateSaved(profile('b', { password: 'pb2' }));
    await settle();
    expect(store.getState().secretWriteErrors).toEqual({ b: 'no entry for b' });
  });
});

describe('open connections', () => {
  it('connects once, focuses, and moves focus on disconnect', async () => {
    const { deps } = fakes([]);
    const store = createConnectionStore(deps);
    const s = store.getState();
    await s.connect(profile('a'));
    await s.connect(profile('b'));
    await s.connect(profile('c'));
    await s.connect(profile('a'));
    expect(deps.connect).toHaveBeenCalledTimes(3);
    expect(store.getState()).toMatchObject({ activeIds: ['a', 'b', 'c'], focusedId: 'a', isConnecting: false });

    await s.disconnect('a');
    expect(store.getState()).toMatchObject({ activeIds: ['b', 'c'], focusedId: 'b' });
    await s.disconnect('c');
    expect(store.getState().focusedId).toBe('b');
    await s.disconnect('b');
    expect(store.getState()).toMatchObject({ activeIds: [], activeConfigs: {}, focusedId: null });
  });

  // The back end's refusals are expected answers; anything else is also
  // forgotten, and reported, as no refusal of the back end reads so.
  it.each<[string, unknown, boolean]>([
    ['no longer knows', 'Connection not found: a', false],
    ['refuses while the program ends', 'Database error: The program is ending', false],
    ['answers unreadably', 'Unreadable answer from the host: <html>', true],
    ['cannot be reached', new TypeError('Failed to fetch'), true],
  ])('forgets a connection the back end %s', async (_what, failure, reported) => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    try {
      const { deps } = fakes([]);
      deps.disconnect = async () => {
        throw failure;
      };
      const store = createConnectionStore(deps);
      await store.getState().connect(profile('a'));
      await store.getState().disconnect('a');
      expect(store.getState().activeIds).toEqual([]);
      expect(error.mock.calls).toEqual(reported ? [['Disconnect failed:', failure]] : []);
    } finally {
      error.mockRestore();
    }
  });

  it('leaves the open set alone on a failed connect and hands the text to the caller', async () => {
    const { deps } = fakes([]);
    deps.connect = async () => {
      throw 'Database error: refused';
    };
    const store = createConnectionStore(deps);
    await expect(store.getState().connect(profile('a'))).rejects.toBe('Database error: refused');
    expect(store.getState()).toMatchObject({ activeIds: [], focusedId: null, isConnecting: false, error: 'Database error: refused' });
  });

  it('keeps each failed connect by profile until that profile connects again', async () => {
    const { deps } = fakes([]);
    const outcome: Record<string, string | null> = { a: 'Database error: refused a', b: 'Database error: refused b' };
    deps.connect = async (c: ConnectionConfig) => {
      const text = outcome[c.id];
      if (text) throw text;
      return c.id;
    };
    const store = createConnectionStore(deps);
    const s = store.getState();
    await Promise.allSettled([s.connect(profile('a')), s.connect(profile('b'))]);
    expect(store.getState().connectErrors).toEqual({ a: 'Database error: refused a', b: 'Database error: refused b' });

    outcome.a = null;
    const again = s.connect(profile('a'));
    expect(store.getState().connectErrors).toEqual({ b: 'Database error: refused b' });
    await again;
    expect(store.getState()).toMatchObject({ activeIds: ['a'], connectErrors: { b: 'Database error: refused b' } });
  });

  it('keeps the profile as connected when the saved one is edited', async () => {
    const { deps } = fakes([]);
    const store = createConnectionStore(deps);
    await store.getState().hydrate();
    store.getState().addSaved(profile('a'));
    await store.getState().connect(profile('a'));
    store.getState().updateSaved(profile('a', { name: 'renamed' }));
    expect(store.getState().getConfig('a')?.name).toBe('a');
    expect(store.getState().saved[0]?.name).toBe('renamed');
  });
});
