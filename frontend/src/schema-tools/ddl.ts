// Statements of the table dialogs, written for the connection's kind. Every
// builder is a function of its arguments only; the dialogs show the text and
// then send exactly that text.

import { sqlGroup } from './sqlKinds';

export function quoteSqlIdentifier(kind: string, name: string): string {
  switch (sqlGroup(kind)) {
    case 'mysql':
      return `\`${name.replaceAll('`', '``')}\``;
    case 'sqlserver':
      return `[${name.replaceAll(']', ']]')}]`;
    default:
      return `"${name.replaceAll('"', '""')}"`;
  }
}

/** The table reference of DROP, TRUNCATE and ALTER. */
export function qualifiedTableName(kind: string, database: string, table: string): string {
  const q = (name: string) => quoteSqlIdentifier(kind, name);
  switch (sqlGroup(kind)) {
    case 'sqlite':
      return q(table);
    case 'sqlserver':
      return `${q(database)}.[dbo].${q(table)}`;
    default:
      return `${q(database)}.${q(table)}`;
  }
}

function createTableName(kind: string, database: string, table: string): string {
  const q = (name: string) => quoteSqlIdentifier(kind, name);
  const group = sqlGroup(kind);
  if (group === 'sqlite' || database === '') return q(table);
  return group === 'sqlserver' ? `${q(database)}.[dbo].${q(table)}` : `${q(database)}.${q(table)}`;
}

/** A SQL string literal with its single quotes doubled. */
export const sqlStringLiteral = (text: string) => `'${text.replaceAll("'", "''")}'`;

export interface CreateTableColumn {
  id: string;
  name: string;
  type: string;
  notNull: boolean;
  primaryKey: boolean;
  autoIncrement: boolean;
  unique: boolean;
  defaultValue: string;
}

// Shared by every create dialog of the run, so column ids never repeat.
let columnCounter = 0;

export function newCreateTableColumn(fields: Partial<Omit<CreateTableColumn, 'id'>> = {}): CreateTableColumn {
  return {
    id: `col-${++columnCounter}`,
    name: '',
    type: '',
    notNull: true,
    primaryKey: false,
    autoIncrement: false,
    unique: false,
    defaultValue: '',
    ...fields,
  };
}

const isBlank = (text: string) => text.trim() === '';
const isIntegerType = (type: string) => type.trim().toUpperCase() === 'INTEGER';

export function supportsAutoIncrement(kind: string, type: string): boolean {
  switch (sqlGroup(kind)) {
    case 'postgres':
      return false;
    case 'sqlite':
      return isIntegerType(type);
    default:
      return true;
  }
}

/** The SQL Server key constraint's name: PK_ and the table name reduced to word characters. */
export const primaryKeyConstraintName = (table: string) => `PK_${table.trim().replace(/[^A-Za-z0-9_]/g, '_')}`;

function columnClauses(kind: string, column: CreateTableColumn, keyCount: number): string {
  const group = sqlGroup(kind);
  const isKey = column.primaryKey;
  const def = isBlank(column.defaultValue) ? '' : ` DEFAULT ${column.defaultValue}`;
  const unique = column.unique && !isKey ? ' UNIQUE' : '';
  const notNullOrKey = column.notNull || isKey;
  switch (group) {
    case 'sqlite': {
      if (isKey && keyCount === 1) {
        const auto = column.autoIncrement && column.type.toUpperCase() === 'INTEGER' ? ' AUTOINCREMENT' : '';
        // Only an INTEGER key is the row id; any other sole key column takes NULL unless told not to.
        const notNull = column.notNull && !isIntegerType(column.type) ? ' NOT NULL' : '';
        return ` PRIMARY KEY${auto}${notNull}${unique}${def}`;
      }
      return `${column.notNull ? ' NOT NULL' : ''}${unique}${def}`;
    }
    case 'mysql':
      return `${column.autoIncrement ? ' AUTO_INCREMENT' : ''}${notNullOrKey ? ' NOT NULL' : ' NULL'}${unique}${
        column.autoIncrement ? '' : def
      }`;
    case 'sqlserver':
      return `${column.autoIncrement ? ' IDENTITY(1,1)' : ''}${notNullOrKey ? ' NOT NULL' : ' NULL'}${unique}${
        column.autoIncrement ? '' : def
      }`;
    default:
      return `${notNullOrKey ? ' NOT NULL' : ''}${unique}${def}`;
  }
}

export function buildCreateTableSql(
  kind: string,
  database: string,
  table: string,
  columns: readonly CreateTableColumn[],
): string {
  const name = table.trim();
  if (name === '' || columns.length === 0) return '';
  const group = sqlGroup(kind);
  const q = (n: string) => quoteSqlIdentifier(kind, n);
  const keys = columns.filter((c) => c.primaryKey);
  const lines = columns.map(
    // An empty type stays empty: the dialog refuses it, and the field's placeholder is no value.
    (c) => `  ${q(c.name === '' ? 'col' : c.name)}${c.type === '' ? '' : ` ${c.type}`}${columnClauses(kind, c, keys.length)}`,
  );
  const keyList = keys.map((k) => q(k.name)).join(', ');
  if (group === 'sqlite') {
    if (keys.length >= 2) lines.push(`  PRIMARY KEY (${keyList})`);
  } else if (keys.length >= 1) {
    lines.push(
      group === 'sqlserver'
        ? `  CONSTRAINT [${primaryKeyConstraintName(name)}] PRIMARY KEY CLUSTERED (${keyList})`
        : `  PRIMARY KEY (${keyList})`,
    );
  }
  const closing = group === 'mysql' ? ') ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;' : ');';
  return `CREATE TABLE ${createTableName(kind, database, name)} (\n${lines.join(',\n')}\n${closing}`;
}

export type TableOperation = 'drop' | 'truncate';

export function buildDropOrTruncateSql(operation: TableOperation, kind: string, database: string, table: string): string {
  const target = sqlGroup(kind) === 'sqlite' ? quoteSqlIdentifier(kind, table) : qualifiedTableName(kind, database, table);
  if (operation === 'drop') return `DROP TABLE ${target};`;
  return sqlGroup(kind) === 'sqlite' ? `DELETE FROM ${target};` : `TRUNCATE TABLE ${target};`;
}

/** `newName` comes with its surrounding blanks already removed. */
export function buildRenameTableSql(kind: string, database: string, oldName: string, newName: string): string {
  const q = (n: string) => quoteSqlIdentifier(kind, n);
  switch (sqlGroup(kind)) {
    case 'mysql':
      return `RENAME TABLE ${q(database)}.${q(oldName)} TO ${q(database)}.${q(newName)};`;
    case 'postgres':
      return `ALTER TABLE ${q(database)}.${q(oldName)} RENAME TO ${q(newName)};`;
    case 'sqlserver':
      return `EXEC sp_rename ${sqlStringLiteral(`${database}.dbo.${oldName}`)}, ${sqlStringLiteral(newName)};`;
    default:
      return `ALTER TABLE ${q(oldName)} RENAME TO ${q(newName)};`;
  }
}

/**
 * Cuts a script at each semicolon that ends a line (blanks may follow it) or
 * ends the text; the pieces come without their semicolons.
 */
export function splitSqlStatements(script: string): string[] {
  return script
    .split(/;[ \t\r\n]*?(?:\n|$)/)
    .map((piece) => piece.trim())
    .filter((piece) => piece !== '');
}
