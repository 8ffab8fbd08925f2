// Where the "Modify type" panel starts. The result's type names lose length,
// precision and scale ("DECIMAL", "VARCHAR", "Intn"), and a change sent with one
// of them narrows the column, so the whole type is read from the catalogue.
// The default starts empty: every kind's back end keeps the column's own
// default when the change gives none.

import type { ColumnInfo, JsonValue, QueryResult } from '../stores/types';
import { cells, columnDefinitionQuery, utf8Hex } from './columnDefinitions';
import { sqlGroup } from './sqlKinds';

export interface CatalogueColumn {
  fullType: string;
}

export type CatalogueColumns = ReadonlyMap<string, CatalogueColumn>;

export interface CatalogueQuery {
  sql: string;
  read(result: QueryResult): Map<string, CatalogueColumn>;
}

export const TYPE_UNREAD = "The column's full type could not be read. Enter the type it should have.";

const pgText = (text: string) => `convert_from(decode('${utf8Hex(text)}', 'hex'), 'UTF8')`;

const postgresSql = (schema: string, table: string) => `SELECT a.attname AS column_name,
  format_type(a.atttypid, a.atttypmod) AS column_type
FROM pg_catalog.pg_attribute a
JOIN pg_catalog.pg_class c ON c.oid = a.attrelid
JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace
WHERE n.nspname = ${pgText(schema)} AND c.relname = ${pgText(table)} AND a.attnum > 0 AND NOT a.attisdropped
ORDER BY a.attnum`;

const text = (v: JsonValue): string | null => (v === null ? null : String(v));

function readPostgres(result: QueryResult) {
  const cell = cells(result);
  const out = new Map<string, CatalogueColumn>();
  for (const row of result.rows) {
    const name = text(cell(row, 'column_name'));
    const fullType = text(cell(row, 'column_type'));
    if (name !== null && fullType !== null) out.set(name, { fullType });
  }
  return out;
}

/** The catalogue query of the kind, or null where no full type can be read. */
export function catalogueQuery(kind: string, database: string, table: string): CatalogueQuery | null {
  if (sqlGroup(kind) === 'postgres') return { sql: postgresSql(database, table), read: readPostgres };
  const definitions = columnDefinitionQuery(kind, database, table);
  if (!definitions) return null;
  return {
    sql: definitions.sql,
    read(result) {
      const out = new Map<string, CatalogueColumn>();
      for (const [name, d] of definitions.read(result).definitions) out.set(name, { fullType: d.fullType });
      return out;
    },
  };
}

export interface ModifyStart {
  type: string;
  nullable: boolean;
  defaultText: string;
  note: string | null;
}

/** The panel's opening values; an unread type is left empty for the user, with a note saying so. */
export function modifyStart(column: ColumnInfo, catalogue: CatalogueColumns | null): ModifyStart {
  const read = catalogue?.get(column.name);
  if (!read) return { type: '', nullable: column.isNullable, defaultText: '', note: TYPE_UNREAD };
  return { type: read.fullType.toUpperCase(), nullable: column.isNullable, defaultText: '', note: null };
}
