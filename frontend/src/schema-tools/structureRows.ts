// The structure editor's rows: built from the column list (and, where the kind
// restates columns, their whole definitions), added, reset and counted.

import type { ColumnInfo } from '../stores/types';
import { isDroppedColumn, isModifiedColumn, isNewColumn, type ColumnDefinition, type EditableColumn } from './alter';

export function loadedRows(columns: readonly ColumnInfo[], definitions?: ReadonlyMap<string, ColumnDefinition>): EditableColumn[] {
  return columns.map((c, i) => {
    const definition = definitions?.get(c.name);
    const type = definition?.fullType ?? c.dataType;
    const row: EditableColumn = {
      id: `orig-${i}`,
      originalName: c.name,
      originalType: type,
      originalNotNull: !c.isNullable,
      isPrimaryKey: c.isPrimaryKey,
      name: c.name,
      type,
      notNull: !c.isNullable,
      defaultValue: '',
      deleted: false,
    };
    if (definition) row.definition = definition;
    return row;
  });
}

export function addedRow(types: readonly string[], now: number): EditableColumn {
  return {
    id: `new-${now}`,
    originalName: null,
    originalType: '',
    originalNotNull: false,
    isPrimaryKey: false,
    name: '',
    type: types[0] ?? 'VARCHAR(255)',
    notNull: false,
    defaultValue: '',
    deleted: false,
  };
}

/** Removing an added row forgets it; a loaded one is marked for dropping. */
export const removeRow = (rows: readonly EditableColumn[], id: string) =>
  rows.flatMap((r) => (r.id !== id ? [r] : isNewColumn(r) ? [] : [{ ...r, deleted: true }]));

export const resetRows = (rows: readonly EditableColumn[]) =>
  rows
    .filter((r) => !isNewColumn(r))
    .map((r) => ({
      ...r,
      name: r.originalName ?? r.name,
      type: r.originalType,
      notNull: r.originalNotNull,
      defaultValue: '',
      deleted: false,
    }));

export interface RowCounts {
  added: number;
  modified: number;
  dropped: number;
  kept: number;
}

export const rowCounts = (rows: readonly EditableColumn[]): RowCounts => ({
  added: rows.filter(isNewColumn).length,
  modified: rows.filter(isModifiedColumn).length,
  dropped: rows.filter(isDroppedColumn).length,
  kept: rows.filter((r) => !r.deleted).length,
});

export const hasChanges = (c: RowCounts) => c.added + c.modified + c.dropped > 0;

/** An added column still without a name: nothing can be applied until it has one. */
export const hasUnnamedColumn = (rows: readonly EditableColumn[]) =>
  rows.some((r) => isNewColumn(r) && !r.deleted && r.name.trim() === '');

export const keptCountText = (kept: number) => `${kept} col${kept === 1 ? '' : 's'}`;

export type RowState = 'dropped' | 'new' | 'modified' | 'unchanged';

export const rowState = (r: EditableColumn): RowState =>
  isDroppedColumn(r) ? 'dropped' : isNewColumn(r) ? 'new' : isModifiedColumn(r) ? 'modified' : 'unchanged';
