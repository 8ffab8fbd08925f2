// A small schema tree for the completion tests.

import type { ColumnNode, DatabaseNode, TableNode } from '../stores/schemaStore';

const column = (table: string, name: string, dataType: string, isPrimaryKey = false): ColumnNode => ({
  type: 'column',
  name,
  database: 'shop',
  table,
  columnInfo: { name, dataType, isNullable: !isPrimaryKey, isPrimaryKey },
});

const table = (name: string, children?: ColumnNode[], rowCount?: number): TableNode => {
  const node: TableNode = {
    type: 'table',
    name,
    database: 'shop',
    tableInfo: rowCount === undefined ? { name, tableType: 'BASE TABLE' } : { name, tableType: 'BASE TABLE', rowCount },
    isExpanded: false,
  };
  if (children) node.children = children;
  return node;
};

export const shop: DatabaseNode = {
  type: 'database',
  name: 'shop',
  isExpanded: true,
  children: [
    table('users', [column('users', 'name', 'text'), column('users', 'id', 'integer', true)], 1200),
    table('orders', [
      column('orders', 'id', 'bigint', true),
      column('orders', 'user_id', 'integer'),
      column('orders', 'total', ''),
    ]),
    table('logs'),
  ],
};

/** A database whose tables were never listed. */
export const archive: DatabaseNode = { type: 'database', name: 'archive', isExpanded: false };

export const nodes = [shop, archive];
