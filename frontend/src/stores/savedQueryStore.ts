// The user's saved queries, newest first, kept in "saved_queries.json".

import { create } from 'zustand';
import { SavedQueriesWriter, type WriteOutcome } from './savedQueriesWriter';
import { settingsFile, type SettingsFile } from './settingsFile';
import type { JsonValue } from './types';

export const SAVED_QUERIES_FILE = 'saved_queries.json';
export const SAVED_QUERIES_KEY = 'saved_queries';
export const LOAD_ERROR = 'Failed to load saved queries:';

export interface SavedQuery {
  name: string;
  query: string;
  connectionId: string;
  database?: string;
  driver: string;
  id: string;
  createdAt: number;
  updatedAt: number;
}

export interface NewSavedQuery {
  name: string;
  query: string;
  connectionId: string;
  database?: string | undefined;
  driver: string;
}

export interface SavedQueryState {
  saved: SavedQuery[];
  hydrated: boolean;
  hydrate(): Promise<void>;
  /** The new query's id at once, and the outcome of storing it. */
  addQuery(input: NewSavedQuery): { id: string; written: Promise<WriteOutcome> };
  removeQuery(id: string): Promise<WriteOutcome>;
  updateQuery(id: string, text: string): Promise<WriteOutcome>;
  renameQuery(id: string, name: string): Promise<WriteOutcome>;
}

export interface SavedQueryDeps {
  file: SettingsFile;
  now(): number;
  newId(): string;
}

type Change = (list: SavedQuery[]) => SavedQuery[];

const NOTHING_WRITTEN: Promise<WriteOutcome> = Promise.resolve(null);

function isRecord(value: JsonValue): boolean {
  return typeof value === 'object' && value !== null && typeof (value as { id?: unknown }).id === 'string';
}

export function createSavedQueryStore(deps: SavedQueryDeps) {
  return create<SavedQueryState>()((set, get) => {
    let loaded!: () => void;
    const ready = new Promise<void>((resolve) => (loaded = resolve));
    const writer = new SavedQueriesWriter(deps.file, () => get().saved as unknown as JsonValue, ready);
    // Changes made before the stored list arrived, replayed onto it; null once it has.
    let early: Change[] | null = [];
    let hydrating: Promise<void> | null = null;

    const change = (fn: Change): Promise<WriteOutcome> => {
      set((s) => ({ saved: fn(s.saved) }));
      early?.push(fn);
      return writer.write();
    };

    const load = async () => {
      let stored: SavedQuery[] = [];
      try {
        const value = await deps.file.get();
        if (Array.isArray(value)) stored = value.filter(isRecord) as unknown as SavedQuery[];
      } catch (e) {
        console.error(LOAD_ERROR, e);
      }
      const replayed = (early ?? []).reduce((list, fn) => fn(list), stored);
      early = null;
      set({ saved: replayed, hydrated: true });
      loaded();
    };

    const touch = (id: string, fields: Partial<SavedQuery>): Change => (list) =>
      list.map((q) => (q.id === id ? { ...q, ...fields, updatedAt: deps.now() } : q));

    return {
      saved: [],
      hydrated: false,

      hydrate() {
        hydrating ??= load();
        return hydrating;
      },

      addQuery(input) {
        const id = deps.newId();
        const time = deps.now();
        const record: SavedQuery = {
          name: input.name,
          query: input.query,
          connectionId: input.connectionId,
          ...(input.database !== undefined && input.database !== '' ? { database: input.database } : {}),
          driver: input.driver,
          id,
          createdAt: time,
          updatedAt: time,
        };
        return { id, written: change((list) => [record, ...list]) };
      },

      removeQuery(id) {
        return change((list) => list.filter((q) => q.id !== id));
      },

      updateQuery(id, text) {
        return change(touch(id, { query: text }));
      },

      renameQuery(id, name) {
        const record = get().saved.find((q) => q.id === id);
        if (!record || record.name === name) return NOTHING_WRITTEN;
        return change(touch(id, { name }));
      },
    };
  });
}

export const useSavedQueryStore = createSavedQueryStore({
  file: settingsFile(SAVED_QUERIES_FILE, SAVED_QUERIES_KEY),
  now: () => Date.now(),
  newId: () => crypto.randomUUID(),
});

export const selectSavedQueries = (s: SavedQueryState) => s.saved;
