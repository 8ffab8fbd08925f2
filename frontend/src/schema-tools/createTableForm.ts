// The create-table dialog's rules: its first column, the flags that pull each
// other along, the checks before a run and the footer's count.

import { newCreateTableColumn, supportsAutoIncrement, type CreateTableColumn } from './ddl';
import { sqlGroup } from './sqlKinds';

export function firstCreateColumn(kind: string): CreateTableColumn {
  const group = sqlGroup(kind);
  return newCreateTableColumn({
    name: 'id',
    type: group === 'postgres' ? 'SERIAL' : group === 'sqlite' ? 'INTEGER' : 'INT',
    primaryKey: true,
    autoIncrement: group !== 'postgres',
  });
}

/** A key without the flag loses auto-increment; auto-increment makes a NOT NULL key. */
export function changeCreateColumn(column: CreateTableColumn, patch: Partial<Omit<CreateTableColumn, 'id'>>): CreateTableColumn {
  const next = { ...column, ...patch };
  if (!next.primaryKey) next.autoIncrement = false;
  if (next.autoIncrement) {
    next.notNull = true;
    next.primaryKey = true;
  }
  return next;
}

export interface FlagRules {
  notNull: boolean;
  autoIncrement: boolean;
  unique: boolean;
  defaultValue: boolean;
}

/** Which of a column's controls may be used; a disabled flag keeps its value. */
export const enabledFlags = (kind: string, c: CreateTableColumn): FlagRules => ({
  notNull: !c.primaryKey,
  autoIncrement: c.primaryKey && supportsAutoIncrement(kind, c.type),
  unique: !c.primaryKey,
  defaultValue: !c.autoIncrement,
});

export function createTableError(tableName: string, columns: readonly CreateTableColumn[]): string | null {
  if (tableName.trim() === '') return 'Table name is required.';
  if (columns.some((c) => c.name.trim() === '')) return 'All columns must have a name.';
  if (columns.some((c) => c.type.trim() === '')) return 'All columns must have a type.';
  return null;
}

export const columnCountText = (columns: readonly CreateTableColumn[]) =>
  `${columns.length} column${columns.length === 1 ? '' : 's'} \u00b7 ${columns.filter((c) => c.primaryKey).length} PK`;

export const typePlaceholder = (kind: string) => (kind === 'postgres' || kind === 'sqlite' ? 'TEXT' : 'VARCHAR(255)');
