// The open tabs and what each one runs. Every run and page read of a tab gets a
// number; only the answer of the tab's latest request lands, and a cancelled run
// lands nothing, so an overtaken or cancelled answer never replaces a newer one.

import { create } from 'zustand';
import * as commands from './commands';
import { useConnectionStore } from './connectionStore';
import { useLayoutStore } from './layoutStore';
import { pickedDatabase } from './pickedDatabase';
import { useSchemaStore } from './schemaStore';
import type { FilterCondition, JsonValue, QueryResult } from './types';

export const PAGE_SIZE = 100;

export interface FilterRow {
  id: string;
  logic: string;
  column: string;
  operator: string;
  value: string;
}

export interface Tab {
  id: string;
  connectionId: string;
  title: string;
  mode: 'query' | 'table';
  viewMode: 'table' | 'document';
  query: string;
  result: QueryResult | null;
  isExecuting: boolean;
  error: string | null;
  database?: string;
  page: number;
  tableName?: string;
  savedQueryId?: string;
  filter?: string;
  filters?: FilterCondition[];
  filterBarOpen?: boolean;
  filterRows?: FilterRow[];
  pendingEdits?: Record<string, string>;
  /** What each edited cell held when it was edited, under the same keys as `pendingEdits`. */
  pendingEditOriginals?: Record<string, JsonValue>;
  pendingInserts?: Record<string, string>[];
  applyError?: string | null;
}

export interface TabState {
  tabs: Tab[];
  activeTabId: string | null;
  insertSignal: number;

  addTab(connectionId: string, title?: string, database?: string): void;
  removeTab(id: string): void;
  closeAllTabs(): void;
  closeOtherTabs(id: string): void;
  closeTabsToRight(id: string): void;
  closeTabsToLeft(id: string): void;
  duplicateTab(id: string): void;
  setActiveTab(id: string): void;
  requestInsertRow(): void;

  updateQuery(id: string, text: string): void;
  setTabDatabase(id: string, database: string): void;
  setTabSavedQueryId(id: string, savedId: string): void;
  setTabFilter(id: string, text: string): void;
  setTabFilters(id: string, list: FilterCondition[]): void;
  setTabFilterBarOpen(id: string, open: boolean): void;
  setTabFilterRows(id: string, rows: FilterRow[]): void;
  setTabPendingEdits(id: string, map: Record<string, string>): void;
  /** Replaces the pending edits and what the edited cells held, in one change. */
  setTabPendingEditState(id: string, edits: Record<string, string>, originals: Record<string, JsonValue>): void;
  setTabPendingInserts(id: string, list: Record<string, string>[]): void;
  setTabApplyError(id: string, text: string | null): void;
  setTabViewMode(id: string, mode: Tab['viewMode']): void;

  executeQuery(id: string): Promise<void>;
  executeQueryWithText(id: string, text: string): Promise<void>;
  cancelQuery(id: string): void;
  openTableTab(connectionId: string, database: string, table: string): Promise<void>;
  refreshTableTab(id: string): Promise<void>;
  loadTablePage(id: string, page: number): Promise<void>;
}

export interface TabDeps {
  execute_query(connectionId: string, query: string, database: string | null): Promise<QueryResult>;
  get_rows(
    connectionId: string,
    database: string,
    table: string,
    limit: number,
    offset: number,
    filters: FilterCondition[],
  ): Promise<QueryResult>;
  /** The driver of an open connection's profile, to pick a table tab's view. */
  driverOf(connectionId: string): string | undefined;
  /** The entries of a connection's database picker; empty until they are listed. */
  databasesOf(connectionId: string): readonly string[];
  /** Every run shows the results panel. */
  openResults(): void;
}

/** The answer, keeping the previous headers when a page comes back without columns. */
export function keepColumns(previous: QueryResult | null, answer: QueryResult): QueryResult {
  if (answer.columns.length === 0 && previous && previous.columns.length > 0) {
    return { ...answer, columns: previous.columns };
  }
  return answer;
}

/** Where the active tab goes when `removed` leaves: the tab now at its place, else the new last. */
function activeAfterRemoval(tabs: Tab[], removedIndex: number): string | null {
  return (tabs[removedIndex] ?? tabs[tabs.length - 1])?.id ?? null;
}

export function createTabStore(deps: TabDeps) {
  let tabCounter = 0;
  // The number of each tab's latest request; a cancelled run is marked by moving past it.
  const latest = new Map<string, number>();
  const runningQuery = new Set<string>();
  let requestSeq = 0;

  const begin = (id: string) => {
    const n = ++requestSeq;
    latest.set(id, n);
    return n;
  };
  const isCurrent = (id: string, n: number) => latest.get(id) === n;

  return create<TabState>()((set, get) => {
    const patch = (id: string, change: Partial<Tab> | ((t: Tab) => Partial<Tab>)) =>
      set((s) => ({
        tabs: s.tabs.map((t) => (t.id === id ? { ...t, ...(typeof change === 'function' ? change(t) : change) } : t)),
      }));

    const readPage = async (id: string, n: number, tab: Tab, page: number, keep: boolean) => {
      try {
        const answer = await deps.get_rows(
          tab.connectionId,
          tab.database ?? '',
          tab.tableName ?? '',
          PAGE_SIZE,
          page * PAGE_SIZE,
          tab.filters ?? [],
        );
        if (!isCurrent(id, n)) return;
        patch(id, (t) => ({ result: keep ? keepColumns(t.result, answer) : answer, isExecuting: false }));
      } catch (e) {
        if (!isCurrent(id, n)) return;
        // A tab that never held a result keeps none: it shows the error alone.
        patch(id, { isExecuting: false, error: String(e) });
      }
    };

    const run = async (id: string, text: string) => {
      const tab = get().tabs.find((t) => t.id === id);
      if (!tab || text.trim() === '') return;
      deps.openResults();
      const n = begin(id);
      runningQuery.add(id);
      patch(id, { isExecuting: true, error: null });
      const database = pickedDatabase(tab.database, deps.databasesOf(tab.connectionId)) ?? null;
      try {
        const answer = await deps.execute_query(tab.connectionId, text, database);
        if (!isCurrent(id, n)) return;
        patch(id, { result: answer, isExecuting: false });
      } catch (e) {
        if (!isCurrent(id, n)) return;
        patch(id, { isExecuting: false, error: String(e) });
      } finally {
        if (isCurrent(id, n)) runningQuery.delete(id);
      }
    };

    const nextId = () => `tab-${++tabCounter}`;

    const keepActive = (kept: Tab[], activeTabId: string | null, fallback: string) =>
      kept.some((t) => t.id === activeTabId) ? activeTabId : fallback;

    return {
      tabs: [],
      activeTabId: null,
      insertSignal: 0,

      addTab(connectionId, title, database) {
        const id = nextId();
        const tab: Tab = {
          id,
          connectionId,
          title: title ? title : `Query ${tabCounter}`,
          mode: 'query',
          viewMode: 'table',
          query: '',
          result: null,
          isExecuting: false,
          error: null,
          page: 0,
        };
        if (database !== undefined) tab.database = database;
        set((s) => ({ tabs: [...s.tabs, tab], activeTabId: id }));
      },

      removeTab(id) {
        set((s) => {
          const index = s.tabs.findIndex((t) => t.id === id);
          if (index < 0) return s;
          const tabs = s.tabs.filter((t) => t.id !== id);
          const activeTabId = s.activeTabId === id ? activeAfterRemoval(tabs, index) : s.activeTabId;
          return { tabs, activeTabId };
        });
      },

      closeAllTabs() {
        set({ tabs: [], activeTabId: null });
      },

      closeOtherTabs(id) {
        set((s) => {
          const tab = s.tabs.find((t) => t.id === id);
          return tab ? { tabs: [tab], activeTabId: id } : s;
        });
      },

      closeTabsToRight(id) {
        set((s) => {
          const index = s.tabs.findIndex((t) => t.id === id);
          if (index < 0) return s;
          const tabs = s.tabs.slice(0, index + 1);
          return { tabs, activeTabId: keepActive(tabs, s.activeTabId, id) };
        });
      },

      closeTabsToLeft(id) {
        set((s) => {
          const index = s.tabs.findIndex((t) => t.id === id);
          if (index < 0) return s;
          const tabs = s.tabs.slice(index);
          return { tabs, activeTabId: keepActive(tabs, s.activeTabId, id) };
        });
      },

      duplicateTab(id) {
        const source = get().tabs.find((t) => t.id === id);
        if (!source) return;
        const copy: Tab = {
          ...source,
          id: nextId(),
          title: `${source.title} (copy)`,
          result: source.mode === 'table' ? source.result : null,
          isExecuting: false,
          error: null,
        };
        set((s) => {
          const index = s.tabs.findIndex((t) => t.id === id);
          const tabs = [...s.tabs];
          tabs.splice(index < 0 ? tabs.length : index + 1, 0, copy);
          return { tabs, activeTabId: copy.id };
        });
      },

      setActiveTab(id) {
        set({ activeTabId: id });
      },

      requestInsertRow() {
        set((s) => ({ insertSignal: s.insertSignal + 1 }));
      },

      updateQuery: (id, text) => patch(id, { query: text }),
      setTabDatabase: (id, database) => patch(id, { database }),
      setTabSavedQueryId: (id, savedId) => patch(id, { savedQueryId: savedId }),
      setTabFilter: (id, text) => patch(id, { filter: text }),
      setTabFilters: (id, list) => patch(id, { filters: list }),
      setTabFilterBarOpen: (id, open) => patch(id, { filterBarOpen: open }),
      setTabFilterRows: (id, rows) => patch(id, { filterRows: rows }),
      setTabPendingEdits: (id, map) => patch(id, { pendingEdits: map }),
      setTabPendingEditState: (id, edits, originals) =>
        patch(id, { pendingEdits: edits, pendingEditOriginals: originals }),
      setTabPendingInserts: (id, list) => patch(id, { pendingInserts: list }),
      setTabApplyError: (id, text) => patch(id, { applyError: text }),
      setTabViewMode: (id, mode) => patch(id, { viewMode: mode }),

      executeQuery(id) {
        const tab = get().tabs.find((t) => t.id === id);
        return tab ? run(id, tab.query) : Promise.resolve();
      },

      executeQueryWithText: (id, text) => run(id, text),

      cancelQuery(id) {
        if (runningQuery.has(id)) {
          runningQuery.delete(id);
          begin(id);
        }
        patch(id, { isExecuting: false });
      },

      async openTableTab(connectionId, database, table) {
        const existing = get().tabs.find(
          (t) => t.mode === 'table' && t.connectionId === connectionId && t.database === database && t.tableName === table,
        );
        if (existing) {
          set({ activeTabId: existing.id });
          return;
        }
        const id = nextId();
        const tab: Tab = {
          id,
          connectionId,
          title: table,
          mode: 'table',
          viewMode: deps.driverOf(connectionId) === 'mongodb' ? 'document' : 'table',
          query: '',
          result: null,
          isExecuting: true,
          error: null,
          database,
          tableName: table,
          page: 0,
        };
        set((s) => ({ tabs: [...s.tabs, tab], activeTabId: id }));
        await readPage(id, begin(id), tab, 0, false);
      },

      async refreshTableTab(id) {
        const tab = get().tabs.find((t) => t.id === id);
        if (!tab || tab.mode !== 'table' || !tab.database || !tab.tableName) return;
        runningQuery.delete(id);
        const n = begin(id);
        patch(id, { isExecuting: true, error: null });
        await readPage(id, n, tab, tab.page, true);
      },

      async loadTablePage(id, page) {
        const tab = get().tabs.find((t) => t.id === id);
        if (!tab || tab.mode !== 'table' || !tab.database || !tab.tableName) return;
        runningQuery.delete(id);
        const n = begin(id);
        patch(id, { isExecuting: true, error: null, page });
        await readPage(id, n, tab, page, true);
      },
    };
  });
}

export const useTabStore = createTabStore({
  execute_query: (c, q, d) => commands.execute_query(c, q, d),
  get_rows: (c, d, t, l, o, f) => commands.get_rows(c, d, t, l, o, f),
  driverOf: (c) => useConnectionStore.getState().activeConfigs[c]?.driver,
  databasesOf: (c) => useSchemaStore.getState().getNodes(c).map((n) => n.name),
  openResults: () => useLayoutStore.getState().setResultsCollapsed(false),
});
