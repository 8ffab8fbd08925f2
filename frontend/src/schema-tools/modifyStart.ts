// Where the "Modify type" panel starts. The result's type names lose length,
// precision and scale ("DECIMAL", "VARCHAR", "Intn"), and a change sent with one
// of them narrows the column, so the whole type is read from the catalogue.
// MySQL's MODIFY COLUMN also forgets a default it is not given, so there the
// current default is filled in; PostgreSQL and SQL Server keep theirs.

import type { ColumnInfo, JsonValue, QueryResult } from '../stores/types';
import { cells, columnDefinitionQuery, utf8Hex } from './columnDefinitions';
import { sqlGroup } from './sqlKinds';

export interface CatalogueColumn {
  fullType: string;
  /** The default to send again; empty where there is none or the server keeps it by itself. */
  defaultText: string;
  /** A default that no text can restate (an expression such as CURRENT_TIMESTAMP). */
  lostDefault: string | null;
}

export type CatalogueColumns = ReadonlyMap<string, CatalogueColumn>;

export interface CatalogueQuery {
  sql: string;
  read(result: QueryResult): Map<string, CatalogueColumn>;
}

export const TYPE_UNREAD = "The column's full type could not be read. Enter the type it should have.";

export const lostDefaultText = (expression: string) =>
  `Its default ${expression} cannot be given again here: applying removes it.`;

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
    if (name !== null && fullType !== null) out.set(name, { fullType, defaultText: '', lostDefault: null });
  }
  return out;
}

const NUMBER = /^[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:e[+-]?\d+)?$/i;
const QUOTED = /^'((?:[^'\\]|''|\\[\s\S])*)'$/;

/**
 * The default as the text the back end quotes again, from the text after DEFAULT:
 * a string literal loses its quotes and escapes, a number stays; anything else is
 * an expression that a quoted text cannot stand for.
 */
export function restatedDefault(defaultSql: string | null): { text: string } | { lost: string } {
  if (defaultSql === null || /^null$/i.test(defaultSql)) return { text: '' };
  if (NUMBER.test(defaultSql)) return { text: defaultSql };
  const quoted = QUOTED.exec(defaultSql);
  if (quoted) return { text: (quoted[1] ?? '').replace(/''|\\([\s\S])/g, (_m, c: string | undefined) => c ?? "'") };
  return { lost: defaultSql };
}

/** The catalogue query of the kind, or null where no full type can be read. */
export function catalogueQuery(kind: string, database: string, table: string): CatalogueQuery | null {
  const group = sqlGroup(kind);
  if (group === 'postgres') return { sql: postgresSql(database, table), read: readPostgres };
  const definitions = columnDefinitionQuery(kind, database, table);
  if (!definitions) return null;
  return {
    sql: definitions.sql,
    read(result) {
      const out = new Map<string, CatalogueColumn>();
      for (const [name, d] of definitions.read(result).definitions) {
        const kept = group === 'mysql' ? restatedDefault(d.defaultSql) : { text: '' };
        out.set(name, {
          fullType: d.fullType,
          defaultText: 'text' in kept ? kept.text : '',
          lostDefault: 'lost' in kept ? kept.lost : null,
        });
      }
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
  return {
    type: read.fullType.toUpperCase(),
    nullable: column.isNullable,
    defaultText: read.defaultText,
    note: read.lostDefault === null ? null : lostDefaultText(read.lostDefault),
  };
}
