import { describe, expect, it } from 'vitest';
import type { ColumnNode, DatabaseNode, TableNode } from '../stores/schemaStore';
import { menuPosition, placeMenu } from './menuPlacement';
import { tableQueryTemplate } from './queryTemplate';
import { databaseMenu, tableMenu } from './treeMenus';
import { visibleRows } from './treeRows';

const column = (table: string, name: string, dataType: string): ColumnNode => ({
  type: 'column',
  name,
  database: 'shop',
  table,
  columnInfo: { name, dataType, isNullable: true, isPrimaryKey: false },
});
const table = (name: string, columns?: ColumnNode[], isExpanded = false): TableNode => ({
  type: 'table',
  name,
  database: 'shop',
  tableInfo: { name, tableType: 'BASE TABLE' },
  isExpanded,
  ...(columns ? { children: columns } : {}),
});
const database = (name: string, tables?: TableNode[], isExpanded = false): DatabaseNode => ({
  type: 'database',
  name,
  isExpanded,
  ...(tables ? { children: tables } : {}),
});

const tree = () => [
  database(
    'shop',
    [
      table('orders', [column('orders', 'order_id', 'integer'), column('orders', 'note', 'text')]),
      table('tokens', [column('tokens', 'value', 'uuid')]),
      table('lazy'),
    ],
    true,
  ),
  database('idle'),
  database('Valid'),
];

/** The rows as short texts: name, with > for an open node and * for highlighted column parts. */
const shape = (search: string) =>
  visibleRows(tree(), search).map((r) =>
    r.kind === 'column'
      ? `    ${r.nameHit ? '*' : ''}${r.node.name}:${r.typeHit ? '*' : ''}${r.node.columnInfo.dataType}`
      : `${r.kind === 'table' ? '  ' : ''}${r.open ? '>' : ''}${r.node.name}`,
  );

describe('tree rows and search', () => {
  it.each<[string, string[]]>([
    ['', ['>shop', '  orders', '  tokens', '  lazy', 'idle', 'Valid']],
    // A loaded table with a matching column shows only that column; an unloaded database shows by its own name.
    ['id', ['>shop', '  >orders', '    *order_id:integer', '  >tokens', '    value:*uuid', '>idle', '>Valid']],
    ['uu', ['>shop', '  >tokens', '    value:*uuid']],
    ['SHOP', ['>shop']],
    ['lazy', ['>shop', '  >lazy']],
    ['note text', []],
    ['te', ['>shop', '  >orders', '    order_id:*integer', '    *note:*text']],
  ])('search %j', (search, rows) => {
    expect(shape(search)).toEqual(rows);
  });

  it('shows a table\u2019s columns only when it is expanded and loaded', () => {
    const nodes = [database('d', [table('t', [column('t', 'c', 'int')], true), table('u', undefined, true)], true)];
    expect(visibleRows(nodes, '').map((r) => r.kind)).toEqual(['database', 'table', 'column', 'table']);
    expect(visibleRows([database('d', undefined, true)], '').map((r) => r.kind)).toEqual(['database']);
  });
});

describe('query template', () => {
  it.each([
    ['mysql', false, 'shop', 'orders', 'SELECT * FROM `shop`.`orders` LIMIT 100'],
    ['tidb', false, 'sh`op', 'o', 'SELECT * FROM `sh``op`.`o` LIMIT 100'],
    ['postgres', false, 'public', 'Or"ders', 'SELECT * FROM "public"."Or""ders" LIMIT 100'],
    ['cockroachdb', false, 'public', 'o', 'SELECT * FROM "public"."o" LIMIT 100'],
    ['sqlite', false, '/home/u/app.db', 'orders', 'SELECT * FROM "orders" LIMIT 100'],
    ['sqlserver', false, 'shop', 'a]b', 'SELECT TOP 100 * FROM [shop].[dbo].[a]]b]'],
    ['redis', false, '0', 'string', 'SELECT * FROM "0"."string" LIMIT 100'],
    ['mongodb', true, 'app', 'users', '{"find": "users", "filter": {}, "limit": 100}'],
    ['mongodb', true, 'app', 'a"b\\c', '{"find": "a\\"b\\\\c", "filter": {}, "limit": 100}'],
  ])('%s (document mode %s) for %s / %s', (kind, documentMode, db, t, text) => {
    expect(tableQueryTemplate(kind, documentMode, db, t)).toBe(text);
  });
});

describe('context menus', () => {
  const labels = (entries: ReturnType<typeof tableMenu>) =>
    entries.map((e) => (e.type === 'separator' ? '---' : `${e.label}${e.danger ? '!' : ''}`));

  it('offers the SQL entries only outside document mode', () => {
    expect(labels(databaseMenu(false))).toEqual(['Copy name', '---', 'New query', 'ER diagram', 'Create table', '---', 'Refresh']);
    expect(labels(databaseMenu(true))).toEqual(['Copy name', '---', 'New query', 'ER diagram', '---', 'Refresh']);
    expect(labels(tableMenu(false))).toEqual([
      'Open table', 'New query', 'Edit structure', '---', 'Copy name', 'Copy SELECT', 'Create table script',
      '---', 'Rename table', 'Truncate table!', 'Drop table!', '---', 'Refresh',
    ]);
    expect(labels(tableMenu(true))).toEqual(['Open table', 'New query', '---', 'Copy name', 'Copy query', '---', 'Refresh']);
  });

  it.each([
    ['beside the pointer', 100, 100, 13, { left: 102, top: 102 }],
    ['turned left 50 px from the right edge', 950, 100, 13, { left: 750, top: 102 }],
    ['above the pointer near the bottom', 100, 700, 7, { left: 102, top: 700 - 204 }],
  ])('opens %s', (_what, x, y, count, at) => {
    expect(menuPosition(x, y, count, 1000, 768)).toEqual(at);
  });

  it('keeps a menu wider than the room left of the pointer inside the window', () => {
    expect(placeMenu(150, 700, 192, 180, 300, 768)).toEqual({ left: 0, top: 520 });
  });
});
