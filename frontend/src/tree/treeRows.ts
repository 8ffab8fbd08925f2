// The rows a connection's tree shows, in order, for the store's nodes and the search text.

import type { ColumnNode, DatabaseNode, TableNode } from '../stores/schemaStore';

export type TreeRow =
  | { kind: 'database'; key: string; node: DatabaseNode; open: boolean }
  | { kind: 'table'; key: string; node: TableNode; open: boolean }
  | { kind: 'column'; key: string; node: ColumnNode; nameHit: boolean; typeHit: boolean };

/** Heights in pixels, fixed so that a long list needs no measuring. */
export const ROW_HEIGHT = { database: 24, table: 24, column: 20 } as const;

export function visibleRows(nodes: readonly DatabaseNode[], search: string): TreeRow[] {
  const needle = search.toLowerCase();
  const searching = needle !== '';
  const hit = (text: string) => text.toLowerCase().includes(needle);
  const columnShown = (c: ColumnNode) => hit(c.name) || hit(c.columnInfo.dataType);
  const tableShown = (t: TableNode) => hit(t.name) || (t.children?.some(columnShown) ?? false);
  const databaseShown = (d: DatabaseNode) => hit(d.name) || (d.children?.some(tableShown) ?? false);

  const rows: TreeRow[] = [];
  for (const db of nodes) {
    if (searching && !databaseShown(db)) continue;
    const dbKey = JSON.stringify([db.name]);
    const dbOpen = searching || db.isExpanded;
    rows.push({ kind: 'database', key: dbKey, node: db, open: dbOpen });
    if (!dbOpen || !db.children) continue;
    for (const table of db.children) {
      if (searching && !tableShown(table)) continue;
      const tableKey = JSON.stringify([db.name, table.name]);
      const tableOpen = searching || table.isExpanded;
      rows.push({ kind: 'table', key: tableKey, node: table, open: tableOpen });
      if (!tableOpen || !table.children) continue;
      for (const column of table.children) {
        const nameHit = searching && hit(column.name);
        const typeHit = searching && hit(column.columnInfo.dataType);
        if (searching && !nameHit && !typeHit) continue;
        rows.push({ kind: 'column', key: JSON.stringify([db.name, table.name, column.name]), node: column, nameHit, typeHit });
      }
    }
  }
  return rows;
}
