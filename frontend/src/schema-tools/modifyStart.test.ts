import { describe, expect, it } from 'vitest';
import type { ColumnInfo, JsonValue, QueryResult } from '../stores/types';
import { catalogueQuery, modifyStart, TYPE_UNREAD } from './modifyStart';

const answer = (names: string[], rows: JsonValue[][]): QueryResult => ({
  columns: names.map((name) => ({ name, dataType: 'text', isNullable: true, isPrimaryKey: false })),
  rows,
  affectedRows: 0,
  executionTimeMs: 0,
});

const column = (name: string, dataType: string, isNullable = true): ColumnInfo => ({ name, dataType, isNullable, isPrimaryKey: false });

const MYSQL_NAMES = ['column_name', 'column_type', 'column_default', 'extra', 'collation_name', 'column_comment', 'server_version'];
const SQLSERVER_NAMES = ['column_name', 'type_name', 'max_length', 'type_precision', 'type_scale', 'collation_name', 'is_computed', 'default_definition'];

/** The panel's start for a column of the given answer, read through the kind's own query. */
function startFor(kind: string, names: string[], rows: JsonValue[][], col: ColumnInfo) {
  const query = catalogueQuery(kind, 'shop', 'items');
  if (!query) throw new Error(`${kind} reads no catalogue`);
  return modifyStart(col, query.read(answer(names, rows)));
}

describe('the type change starts from the whole type in the catalogue, not the result\u2019s type name', () => {
  it.each<[string, string, string[], JsonValue[][], ColumnInfo, { type: string; defaultText: string; note: string | null }]>([
    [
      'MariaDB decimal(10,2) with a default: the default starts empty, and the back end keeps the column\u2019s own',
      'mariadb',
      MYSQL_NAMES,
      [['price', 'decimal(10,2) unsigned', '1.50', '', null, '', '10.11.6-MariaDB']],
      column('price', 'DECIMAL', false),
      { type: 'DECIMAL(10,2) UNSIGNED', defaultText: '', note: null },
    ],
    [
      'MySQL varchar(40) whose default holds quotes and a backslash: the default starts empty too',
      'mysql',
      MYSQL_NAMES,
      [['title', 'varchar(40)', "it's a\\b", '', 'utf8mb4_bin', '', '8.0.36']],
      column('title', 'VARCHAR'),
      { type: 'VARCHAR(40)', defaultText: '', note: null },
    ],
    [
      'MySQL timestamp defaulting to CURRENT_TIMESTAMP: kept by the back end, so no note',
      'mysql',
      MYSQL_NAMES,
      [['at', 'timestamp', 'CURRENT_TIMESTAMP', 'DEFAULT_GENERATED', null, '', '8.0.36']],
      column('at', 'TIMESTAMP'),
      { type: 'TIMESTAMP', defaultText: '', note: null },
    ],
    [
      'SQL Server decimal with precision and scale; ALTER COLUMN keeps its default by itself',
      'sqlserver',
      SQLSERVER_NAMES,
      [['price', 'decimal', 9, 10, 2, null, 0, '((1.50))']],
      column('price', 'Decimaln'),
      { type: 'DECIMAL(10,2)', defaultText: '', note: null },
    ],
    [
      'SQL Server nvarchar, whose length the catalogue gives in bytes',
      'sqlserver',
      SQLSERVER_NAMES,
      [['name', 'nvarchar', 80, 0, 0, 'Latin1_General_CI_AS', 0, null]],
      column('name', 'NVarChar'),
      { type: 'NVARCHAR(40)', defaultText: '', note: null },
    ],
    [
      'PostgreSQL numeric(10,2); the server keeps the default by itself',
      'postgres',
      ['column_name', 'column_type'],
      [
        ['id', 'integer'],
        ['price', 'numeric(10,2)'],
      ],
      column('price', 'NUMERIC', false),
      { type: 'NUMERIC(10,2)', defaultText: '', note: null },
    ],
    [
      'a column the catalogue does not list (renamed meanwhile): the type is left to the user',
      'cockroachdb',
      ['column_name', 'column_type'],
      [['other', 'text']],
      column('price', 'NUMERIC'),
      { type: '', defaultText: '', note: TYPE_UNREAD },
    ],
  ])('%s', (_name, kind, names, rows, col, expected) => {
    expect(startFor(kind, names, rows, col)).toEqual({ ...expected, nullable: col.isNullable });
  });

  it.each(['sqlite', 'mongodb', 'redis', 'dynamodb'])('%s reads no full type: the panel says so and leaves the type empty', (kind) => {
    expect(catalogueQuery(kind, 'd', 't')).toBeNull();
    expect(modifyStart(column('a', 'INTEGER', false), null)).toEqual({ type: '', nullable: false, defaultText: '', note: TYPE_UNREAD });
  });

  it('names the PostgreSQL schema and table in hexadecimal, so quotes and backslashes cannot end the literal', () => {
    const sql = catalogueQuery('postgres', "o'k", 'a\\b')?.sql ?? '';
    expect(sql).toContain("n.nspname = convert_from(decode('6f276b', 'hex'), 'UTF8')");
    expect(sql).toContain("c.relname = convert_from(decode('615c62', 'hex'), 'UTF8')");
  });
});
