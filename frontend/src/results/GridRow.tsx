import { Trash2 } from 'lucide-react';
import { memo } from 'react';
import type { ColumnInfo, JsonValue } from '../stores/types';
import { CellInput } from './CellInput';
import { GridCheckbox } from './GridCheckbox';
import { cellLook } from './cellLook';
import { isSelected, type Selection } from './gridSelection';
import type { EditTarget } from './pendingChanges';

/** An open cell input: it names its cell by the row's key, so a page read again cannot move it to another row. */
export interface InlineEdit {
  target: EditTarget;
  colIdx: number;
  initial: string;
}

interface Props {
  rowIndex: number;
  vr: number;
  row: readonly JsonValue[];
  columns: readonly ColumnInfo[];
  shown: readonly number[];
  editable: boolean;
  rowKey: string | undefined;
  /** The row's pending texts by column, as far as cells draw them. */
  edits: ReadonlyMap<string, string> | undefined;
  hasEdits: boolean;
  checked: boolean;
  deleting: boolean;
  selection: Selection;
  inline: InlineEdit | null;
  measure(el: HTMLTableRowElement | null): void;
  onInlineSave(text: string): void;
  onInlineCancel(): void;
  onToggleTick(rowKey: string): void;
  onDelete(rowIndex: number): void;
}

export const GridRow = memo(function GridRow(props: Props) {
  const { rowIndex, vr, row, columns, shown, editable, rowKey, edits, selection, inline } = props;
  const focus = selection.focus;
  const rowClass = props.deleting ? 'grid-row deleting' : props.checked ? 'grid-row checked' : props.hasEdits ? 'grid-row edited' : 'grid-row';
  return (
    <tr ref={props.measure} data-index={vr} data-row-index={rowIndex} className={rowClass}>
      {editable && (
        <td className="grid-check-cell">
          <GridCheckbox checked={props.checked} title="Select row" onChange={() => rowKey !== undefined && props.onToggleTick(rowKey)} />
        </td>
      )}
      <td className="grid-rownum" data-rownum={vr} title="Select row">
        {rowIndex + 1}
      </td>
      {shown.map((c) => {
        const column = columns[c] as ColumnInfo;
        const pending = edits?.get(column.name);
        if (inline && inline.colIdx === c && inline.target.column === column.name) {
          return (
            <td key={c} className="grid-cell editing" data-vr={vr} data-col-idx={c}>
              <CellInput
                initialValue={inline.initial}
                onSave={props.onInlineSave}
                onCancel={props.onInlineCancel}
              />
            </td>
          );
        }
        const look = cellLook(row[c], pending);
        let className = 'grid-cell';
        if (isSelected(selection, vr, c)) className += ' selected';
        if (focus && focus.r === vr && focus.c === c) className += ' focus';
        if (pending !== undefined) className += ' pending';
        if (look.className) className += ` ${look.className}`;
        return (
          <td key={c} className={className} data-vr={vr} data-col-idx={c} title={look.title}>
            {look.text}
          </td>
        );
      })}
      {editable && (
        <td className="grid-delete-cell">
          <button
            type="button"
            className="grid-delete"
            title="Delete row"
            aria-label="Delete row"
            disabled={props.deleting}
            onMouseDown={(e) => e.stopPropagation()}
            onClick={() => props.onDelete(rowIndex)}
          >
            <Trash2 size={12} />
          </button>
        </td>
      )}
    </tr>
  );
});
