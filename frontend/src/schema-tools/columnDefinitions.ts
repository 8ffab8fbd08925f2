// Reads the whole definition of a table's columns from the catalogue, for the
// kinds whose column changes restate the column: the column list gives MySQL's
// bare type names (varchar, decimal) and SQL Server's types without length.

import type { JsonValue, QueryResult } from '../stores/types';
import type { AlterServer, ColumnDefinition } from './alter';
import { quoteSqlIdentifier, sqlStringLiteral } from './ddl';
import { sqlGroup } from './sqlKinds';

export interface ColumnDefinitions {
  definitions: Map<string, ColumnDefinition>;
  server: AlterServer;
}

export interface DefinitionQuery {
  sql: string;
  read(result: QueryResult): ColumnDefinitions;
}

// Names travel as hexadecimal UTF-8, so no quote or backslash inside them can end the literal.
export const utf8Hex = (text: string) =>
  Array.from(new TextEncoder().encode(text), (b) => b.toString(16).padStart(2, '0')).join('');
const hexText = (text: string) => `CONVERT(X'${utf8Hex(text)}' USING utf8mb4)`;

const mysqlSql = (database: string, table: string) => `SELECT COLUMN_NAME AS column_name, COLUMN_TYPE AS column_type,
  COLUMN_DEFAULT AS column_default, EXTRA AS extra, COLLATION_NAME AS collation_name,
  COLUMN_COMMENT AS column_comment, VERSION() AS server_version
FROM information_schema.COLUMNS
WHERE TABLE_SCHEMA = ${hexText(database)} AND TABLE_NAME = ${hexText(table)}
ORDER BY ORDINAL_POSITION`;

const sqlServerSql = (database: string, table: string) => {
  const db = quoteSqlIdentifier('sqlserver', database);
  const object = `N${sqlStringLiteral(`${db}.[dbo].${quoteSqlIdentifier('sqlserver', table)}`)}`;
  return `SELECT c.name AS column_name, t.name AS type_name, c.max_length AS max_length,
  c.[precision] AS type_precision, c.scale AS type_scale, c.collation_name AS collation_name,
  c.is_computed AS is_computed, d.definition AS default_definition
FROM ${db}.sys.columns c
JOIN ${db}.sys.types t ON t.user_type_id = c.user_type_id
LEFT JOIN ${db}.sys.default_constraints d ON d.object_id = c.default_object_id
WHERE c.object_id = OBJECT_ID(${object})
ORDER BY c.column_id`;
};

/** Reads the answer's cells by column name, whatever their position. */
export function cells(result: QueryResult) {
  const index = new Map(result.columns.map((c, i) => [c.name.toLowerCase(), i]));
  return (row: JsonValue[], name: string): JsonValue => {
    const i = index.get(name);
    return i === undefined ? null : (row[i] ?? null);
  };
}

const text = (v: JsonValue): string | null => (v === null ? null : String(v));
const number = (v: JsonValue): number => Number(String(v));
const truthy = (v: JsonValue) => v === true || String(v) === '1';

/** A MySQL string literal; backslashes are doubled too, as the server's default mode reads them. */
const mysqlStringLiteral = (value: string) => `'${value.replaceAll('\\', '\\\\').replaceAll("'", "''")}'`;

const CURRENT_TIME = /^(?:current_timestamp|now)(?:\(\d*\))?$/i;

/** The text after DEFAULT. MariaDB lists the default as an expression already; MySQL and TiDB as the bare value. */
export function mysqlDefaultSql(raw: string | null, extra: string, mariadb: boolean): string | null {
  if (raw === null) return null;
  if (mariadb || CURRENT_TIME.test(raw) || /^b'[01]*'$/.test(raw)) return raw;
  if (/DEFAULT_GENERATED/i.test(extra)) return `(${raw})`;
  return mysqlStringLiteral(raw);
}

/** Whether the server renames a column without restating it (MySQL 8, MariaDB 10.5.2, TiDB). */
export function mysqlHasRenameColumn(version: string): boolean {
  if (/tidb/i.test(version)) return true;
  const plain = version.replace(/^5\.5\.5-/, '');
  const [major = 0, minor = 0, patch = 0] = (plain.match(/^(\d+)\.(\d+)\.(\d+)/) ?? []).slice(1).map(Number);
  if (/mariadb/i.test(plain)) return major > 10 || (major === 10 && (minor > 5 || (minor === 5 && patch >= 2)));
  return major >= 8;
}

function readMySql(result: QueryResult): ColumnDefinitions {
  const cell = cells(result);
  const definitions = new Map<string, ColumnDefinition>();
  let version = '';
  for (const row of result.rows) {
    const name = text(cell(row, 'column_name'));
    const fullType = text(cell(row, 'column_type'));
    if (name === null || fullType === null) continue;
    version = text(cell(row, 'server_version')) ?? version;
    const extra = text(cell(row, 'extra')) ?? '';
    const comment = text(cell(row, 'column_comment')) ?? '';
    definitions.set(name, {
      fullType,
      collation: text(cell(row, 'collation_name')),
      defaultSql: mysqlDefaultSql(text(cell(row, 'column_default')), extra, /mariadb/i.test(version)),
      autoIncrement: /auto_increment/i.test(extra),
      onUpdate: extra.match(/\bon update (\S+)/i)?.[1] ?? null,
      invisible: /\bINVISIBLE\b/i.test(extra),
      commentSql: comment === '' ? null : mysqlStringLiteral(comment),
      restatable: !/\b(?:VIRTUAL|STORED|PERSISTENT) GENERATED\b/i.test(extra),
    });
  }
  return { definitions, server: { renameColumn: version !== '' && mysqlHasRenameColumn(version) } };
}

/** The type as a column definition states it: nvarchar(40), decimal(10,2), varbinary(max). */
export function sqlServerType(name: string, maxLength: number, precision: number, scale: number): string {
  switch (name.toLowerCase()) {
    case 'nvarchar':
    case 'nchar':
      return `${name}(${maxLength === -1 ? 'max' : maxLength / 2})`;
    case 'varchar':
    case 'char':
    case 'varbinary':
    case 'binary':
      return `${name}(${maxLength === -1 ? 'max' : maxLength})`;
    case 'decimal':
    case 'numeric':
      return `${name}(${precision},${scale})`;
    case 'datetime2':
    case 'time':
    case 'datetimeoffset':
      return `${name}(${scale})`;
    default:
      return name;
  }
}

function readSqlServer(result: QueryResult): ColumnDefinitions {
  const cell = cells(result);
  const definitions = new Map<string, ColumnDefinition>();
  for (const row of result.rows) {
    const name = text(cell(row, 'column_name'));
    const typeName = text(cell(row, 'type_name'));
    if (name === null || typeName === null) continue;
    definitions.set(name, {
      fullType: sqlServerType(
        typeName,
        number(cell(row, 'max_length')),
        number(cell(row, 'type_precision')),
        number(cell(row, 'type_scale')),
      ),
      collation: text(cell(row, 'collation_name')),
      // ALTER COLUMN leaves the default constraint in place; it is kept for the record only.
      defaultSql: text(cell(row, 'default_definition')),
      autoIncrement: false,
      onUpdate: null,
      invisible: false,
      commentSql: null,
      restatable: !truthy(cell(row, 'is_computed')),
    });
  }
  return { definitions, server: {} };
}

/** The catalogue query of a kind whose statements restate columns; null for the other kinds. */
export function columnDefinitionQuery(kind: string, database: string, table: string): DefinitionQuery | null {
  switch (sqlGroup(kind)) {
    case 'mysql':
      return { sql: mysqlSql(database, table), read: readMySql };
    case 'sqlserver':
      return { sql: sqlServerSql(database, table), read: readSqlServer };
    default:
      return null;
  }
}
