// The tree of each open connection: databases, their tables, their columns.

import { create } from 'zustand';
import * as commands from './commands';
import { runWithConcurrency } from './runWithConcurrency';
import type { ColumnInfo, TableInfo } from './types';

export interface ColumnNode {
  type: 'column';
  name: string;
  database: string;
  table: string;
  columnInfo: ColumnInfo;
}

export interface TableNode {
  type: 'table';
  name: string;
  database: string;
  tableInfo: TableInfo;
  children?: ColumnNode[];
  isExpanded: boolean;
}

export interface DatabaseNode {
  type: 'database';
  name: string;
  children?: TableNode[];
  isExpanded: boolean;
  isLoading?: boolean;
}

export type SchemaNode = DatabaseNode | TableNode | ColumnNode;

export interface ConnectionSchema {
  nodes: DatabaseNode[];
  isLoading: boolean;
}

export const COLUMN_LOADS_IN_FLIGHT = 4;

export interface SchemaState {
  schemas: Record<string, ConnectionSchema>;
  getNodes(connectionId: string): DatabaseNode[];
  getIsLoading(connectionId: string): boolean;
  loadDatabases(connectionId: string): Promise<void>;
  loadTables(connectionId: string, database: string): Promise<void>;
  loadColumns(connectionId: string, database: string, table: string): Promise<void>;
  toggleNode(connectionId: string, path: readonly string[]): void;
  expandAllTables(connectionId: string, database: string): void;
  collapseAllTables(connectionId: string, database: string): void;
  removeConnection(connectionId: string): void;
}

export interface SchemaDeps {
  list_databases(connectionId: string): Promise<string[]>;
  list_tables(connectionId: string, database: string): Promise<TableInfo[]>;
  list_columns(connectionId: string, database: string, table: string): Promise<ColumnInfo[]>;
}

const EMPTY: ConnectionSchema = { nodes: [], isLoading: false };
const NO_NODES: DatabaseNode[] = [];

type Schemas = Record<string, ConnectionSchema>;

function mapDatabase(
  schemas: Schemas,
  connectionId: string,
  database: string,
  change: (node: DatabaseNode) => DatabaseNode,
  createIfAbsent = false,
): Schemas {
  const existing = schemas[connectionId];
  if (!existing && !createIfAbsent) return schemas;
  const entry = existing ?? EMPTY;
  let changed = false;
  const nodes = entry.nodes.map((n) => {
    if (n.name !== database) return n;
    const next = change(n);
    if (next !== n) changed = true;
    return next;
  });
  if (!changed && existing) return schemas;
  return { ...schemas, [connectionId]: { ...entry, nodes } };
}

function mapTable(
  db: DatabaseNode,
  table: string,
  change: (node: TableNode) => TableNode,
): DatabaseNode {
  if (!db.children) return db;
  return { ...db, children: db.children.map((t) => (t.name === table ? change(t) : t)) };
}

export function createSchemaStore(deps: SchemaDeps) {
  // Nodes that a load puts in place carry a generation, raised each time a load
  // replaces them. An answer asked for under an older generation belongs to nodes
  // that are gone, even when the new ones carry the same names, and is dropped;
  // of two loads of the same list only the one started last lands.
  const generations = new Map<string, number>();
  const calls = new Map<string, number>();
  const databasesKey = (connectionId: string) => JSON.stringify([connectionId]);
  const tablesKey = (connectionId: string, database: string) => JSON.stringify([connectionId, database]);
  const raise = (map: Map<string, number>, key: string) => {
    const next = (map.get(key) ?? 0) + 1;
    map.set(key, next);
    return next;
  };
  const ticket = (connectionId: string, database: string) =>
    `${generations.get(databasesKey(connectionId)) ?? 0}/${generations.get(tablesKey(connectionId, database)) ?? 0}`;

  return create<SchemaState>()((set, get) => ({
    schemas: {},

    getNodes: (connectionId) => get().schemas[connectionId]?.nodes ?? NO_NODES,
    getIsLoading: (connectionId) => get().schemas[connectionId]?.isLoading ?? false,

    async loadDatabases(connectionId) {
      set((s) => ({
        schemas: { ...s.schemas, [connectionId]: { ...(s.schemas[connectionId] ?? EMPTY), isLoading: true } },
      }));
      const key = databasesKey(connectionId);
      const call = raise(calls, key);
      try {
        const names = await deps.list_databases(connectionId);
        if (calls.get(key) !== call) return;
        raise(generations, key);
        const nodes: DatabaseNode[] = names.map((name) => ({ type: 'database', name, isExpanded: false }));
        set((s) => ({ schemas: { ...s.schemas, [connectionId]: { nodes, isLoading: false } } }));
      } catch (e) {
        console.warn(`loadDatabases failed for ${connectionId}:`, e);
        if (calls.get(key) !== call) return;
        set((s) => ({
          schemas: {
            ...s.schemas,
            [connectionId]: { ...(s.schemas[connectionId] ?? EMPTY), isLoading: false },
          },
        }));
      }
    },

    async loadTables(connectionId, database) {
      set((s) => ({ schemas: mapDatabase(s.schemas, connectionId, database, (n) => ({ ...n, isLoading: true })) }));
      const key = tablesKey(connectionId, database);
      const call = raise(calls, key);
      const asked = ticket(connectionId, database);
      const current = () => calls.get(key) === call && ticket(connectionId, database) === asked;
      let tables: TableInfo[];
      try {
        tables = await deps.list_tables(connectionId, database);
      } catch (e) {
        console.warn(`loadTables failed for ${connectionId} / ${database}:`, e);
        if (!current()) return;
        set((s) => ({
          schemas: mapDatabase(s.schemas, connectionId, database, (n) => ({ ...n, isLoading: false }), true),
        }));
        return;
      }
      if (!current()) return;
      raise(generations, key);
      const landed = ticket(connectionId, database);
      const children: TableNode[] = tables.map((tableInfo) => ({
        type: 'table',
        name: tableInfo.name,
        database,
        tableInfo,
        isExpanded: false,
      }));
      set((s) => ({
        schemas: mapDatabase(s.schemas, connectionId, database, (n) => ({
          ...n,
          isLoading: false,
          isExpanded: true,
          children,
        }), true),
      }));
      // Once these table nodes are replaced, their remaining column loads are not started.
      void runWithConcurrency(tables, COLUMN_LOADS_IN_FLIGHT, (t) =>
        ticket(connectionId, database) === landed ? get().loadColumns(connectionId, database, t.name) : Promise.resolve(),
      );
    },

    async loadColumns(connectionId, database, table) {
      const asked = ticket(connectionId, database);
      let columns: ColumnInfo[];
      try {
        columns = await deps.list_columns(connectionId, database, table);
      } catch (e) {
        console.warn(`loadColumns failed for ${database}.${table}:`, e);
        return;
      }
      if (ticket(connectionId, database) !== asked) return;
      const children: ColumnNode[] = columns.map((columnInfo) => ({
        type: 'column',
        name: columnInfo.name,
        database,
        table,
        columnInfo,
      }));
      set((s) => ({
        schemas: mapDatabase(s.schemas, connectionId, database, (db) =>
          mapTable(db, table, (t) => ({ ...t, children })),
          true,
        ),
      }));
    },

    toggleNode(connectionId, path) {
      const [dbName, tableName] = path;
      if (dbName === undefined || path.length > 2) return;
      set((s) => ({
        schemas: mapDatabase(s.schemas, connectionId, dbName, (db) =>
          tableName === undefined
            ? { ...db, isExpanded: !db.isExpanded }
            : mapTable(db, tableName, (t) => ({ ...t, isExpanded: !t.isExpanded })),
        ),
      }));
    },

    expandAllTables(connectionId, database) {
      set((s) => ({
        schemas: mapDatabase(s.schemas, connectionId, database, (db) =>
          db.children ? { ...db, children: db.children.map((t) => ({ ...t, isExpanded: true })) } : db,
        ),
      }));
    },

    collapseAllTables(connectionId, database) {
      set((s) => ({
        schemas: mapDatabase(s.schemas, connectionId, database, (db) =>
          db.children ? { ...db, children: db.children.map((t) => ({ ...t, isExpanded: false })) } : db,
        ),
      }));
    },

    removeConnection(connectionId) {
      set((s) => {
        if (!(connectionId in s.schemas)) return s;
        const schemas = { ...s.schemas };
        delete schemas[connectionId];
        return { schemas };
      });
    },
  }));
}

export const useSchemaStore = createSchemaStore({
  list_databases: (c) => commands.list_databases(c),
  list_tables: (c, d) => commands.list_tables(c, d),
  list_columns: (c, d, t) => commands.list_columns(c, d, t),
});
