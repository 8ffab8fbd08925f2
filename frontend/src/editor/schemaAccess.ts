// Reads what the schema tree already holds for completion; never loads anything.

import type { DatabaseNode } from '../stores/schemaStore';

/** What one completion request sees: the connection's database nodes and the tab's database. */
export interface SchemaView {
  nodes: readonly DatabaseNode[];
  database: string | undefined;
}

export interface TableEntry {
  name: string;
  detail: string;
}

export interface ColumnEntry {
  name: string;
  detail: string;
  isPrimaryKey: boolean;
}

export const databaseNames = (view: SchemaView): string[] => view.nodes.map((n) => n.name);

function loadedTables(view: SchemaView, database: string | undefined) {
  if (database === undefined || database === '') return undefined;
  return view.nodes.find((n) => n.name === database)?.children;
}

export function tablesOf(view: SchemaView, database: string | undefined): TableEntry[] {
  return (loadedTables(view, database) ?? []).map((t) => {
    const info = t.tableInfo as typeof t.tableInfo | undefined;
    if (!info) return { name: t.name, detail: 'table' };
    const count = info.rowCount;
    if (count === undefined || count === null) return { name: t.name, detail: info.tableType };
    return { name: t.name, detail: `${info.tableType} (~${String(count)} rows)` };
  });
}

/** The columns of `table` in `database`, or of every table whose columns are loaded. */
export function columnsOf(view: SchemaView, database: string | undefined, table?: string): ColumnEntry[] {
  const tables = loadedTables(view, database) ?? [];
  const chosen = table === undefined ? tables : tables.filter((t) => t.name === table);
  return chosen.flatMap((t) =>
    (t.children ?? []).map((c) => {
      const type = c.columnInfo.dataType || 'unknown';
      return {
        name: c.name,
        detail: table === undefined ? `${type} (${t.name})` : type,
        isPrimaryKey: c.columnInfo.isPrimaryKey ?? false,
      };
    }),
  );
}
