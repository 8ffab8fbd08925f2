// What the grid's editors open on.

import type { ColumnInfo, JsonValue, QueryResult } from '../stores/types';
import { shownFields, type ShownField } from './documents';
import type { EditTarget } from './pendingChanges';
import { rowKeyOf } from './useGridEditing';

// Each editor holds what it opened on (the row's key, the value or the
// document shown), never a page position: a page read again while it is
// open cannot send its save to another row.
export type EditorRequest =
  | { kind: 'value'; rowKey: string | undefined; column: ColumnInfo | undefined; value: JsonValue | undefined }
  | { kind: 'bulk'; cells: EditTarget[] }
  | { kind: 'document'; fields: ShownField[] }
  | { kind: 'insertDocument' };

/** The value editor's request for a cell of the page as it is now. */
export function valueEditorRequest(result: QueryResult, rowIndex: number, colIdx: number): EditorRequest {
  return {
    kind: 'value',
    rowKey: rowKeyOf(result, rowIndex),
    column: result.columns[colIdx],
    value: result.rows.at(rowIndex)?.[colIdx],
  };
}

/** The document editor's request for a row of the page as it is now. */
export function documentEditorRequest(result: QueryResult, rowIndex: number): EditorRequest {
  return { kind: 'document', fields: shownFields(result.columns, result.rows.at(rowIndex) ?? []) };
}
