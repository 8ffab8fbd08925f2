// The texts the grid's copy actions write to the clipboard. They copy the
// result's values, never pending edits.

import type { ColumnInfo, JsonValue, RowList } from '../stores/types';
import { cellText, isAbsentMarker } from './cellValues';
import { membersText } from './jsonMembers';
import { boundingBox, isSelected, type Selection } from './gridSelection';

const TAB = /\t/g;
const TAB_OR_LINE_END = /\t|\r?\n/g;

/** A visible row position's row index in the result. */
export type RowAt = (visibleRow: number) => number;

/** The selection's bounding box as TSV: unselected cells and nulls as empty fields, no header. */
export function selectionTsv(rows: RowList, rowAt: RowAt, sel: Selection): string {
  const box = boundingBox(sel);
  if (!box) return '';
  const lines: string[] = [];
  for (let r = box.r0; r <= box.r1; r++) {
    // A position past the visible rows has none (at() would count a missing one as the first).
    const index = rowAt(r);
    const row = index >= 0 && index < rows.length ? rows.at(index) : undefined;
    const fields: string[] = [];
    for (let c = box.c0; c <= box.c1; c++) {
      fields.push(row && isSelected(sel, r, c) ? cellText(row[c]).replace(TAB_OR_LINE_END, ' ') : '');
    }
    lines.push(fields.join('\t'));
  }
  return lines.join('\r\n');
}

/** A cell as "Copy cell value" and "Copy all values" write it. */
export function cellCopyText(value: JsonValue | undefined): string {
  if (value === null) return 'NULL';
  return cellText(value);
}

export function rowTsv(row: readonly JsonValue[]): string {
  return row.map((value) => cellCopyText(value).replace(TAB, ' ')).join('\t');
}

/**
 * The row's members in column order, fields a document lacks left out; a
 * repeated name keeps its first place and its last value.
 */
export function rowMembers(columns: readonly ColumnInfo[], row: readonly JsonValue[]): Array<[string, JsonValue]> {
  const members: Array<[string, JsonValue]> = [];
  const at = new Map<string, number>();
  columns.forEach((column, i) => {
    const value = row[i];
    if (value === undefined || isAbsentMarker(value)) return;
    const known = at.get(column.name);
    if (known === undefined) {
      at.set(column.name, members.length);
      members.push([column.name, value]);
    } else {
      members[known] = [column.name, value];
    }
  });
  return members;
}

export function rowJson(columns: readonly ColumnInfo[], row: readonly JsonValue[]): string {
  return membersText(rowMembers(columns, row));
}

export function columnValues(rows: RowList, c: number): string {
  const lines: string[] = [];
  for (const row of rows) lines.push(cellCopyText(row[c]));
  return lines.join('\n');
}
