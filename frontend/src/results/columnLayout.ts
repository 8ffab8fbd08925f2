// Column ids and widths of the data grid.

import type { ColumnInfo, RowList } from '../stores/types';
import { cellTextPrefix, isAbsentMarker } from './cellValues';

export const DEFAULT_COLUMN_WIDTH = 150;
export const MIN_DRAG_WIDTH = 60;
export const CHECK_COLUMN_WIDTH = 36;
export const ROW_NUMBER_WIDTH = 40;
export const DELETE_COLUMN_WIDTH = 32;

export const columnId = (index: number, name: string) => `__col_${index}__${name}`;

/** Widths and visibility start over when this changes: the column names in order. */
export const columnsSignature = (columns: readonly ColumnInfo[]) => JSON.stringify(columns.map((c) => c.name));

export function dragWidth(startWidth: number, moved: number): number {
  return Math.max(MIN_DRAG_WIDTH, startWidth + moved);
}

/** "Fit to content": the longer of the header's and the longest cell's text, between 80 and 500 px. */
export function fitWidth(column: ColumnInfo, index: number, rows: RowList, fontSize: number): number {
  const header = column.name.length + column.dataType.length + (column.isPrimaryKey ? 5 : 0) + 3;
  let content = 0;
  for (const row of rows) {
    const value = row[index];
    // Measured on what the cell draws: past its prefix no width grows.
    const length = value === null ? 4 : value === undefined || isAbsentMarker(value) ? 0 : cellTextPrefix(value).length;
    if (length > content) content = length;
  }
  return Math.min(500, Math.max(80, Math.max(header, content) * fontSize * 0.62 + 28));
}

/** The shown columns' widths, the container's spare width added to the last one, and the table's width. */
export function layoutWidths(
  shownIds: readonly string[],
  widths: Readonly<Record<string, number>>,
  fixedWidth: number,
  containerWidth: number,
): { widths: number[]; total: number } {
  const out = shownIds.map((id) => widths[id] ?? DEFAULT_COLUMN_WIDTH);
  let total = fixedWidth + out.reduce((sum, w) => sum + w, 0);
  if (out.length > 0 && containerWidth > total) {
    out[out.length - 1] = (out[out.length - 1] as number) + (containerWidth - total);
    total = containerWidth;
  }
  return { widths: out, total };
}
