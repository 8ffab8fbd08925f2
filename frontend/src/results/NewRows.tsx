import { Plus, X } from 'lucide-react';
import type { ColumnInfo } from '../stores/types';
import { CellInput } from './CellInput';
import type { PendingInsert } from './pendingChanges';

export interface InsertEdit {
  index: number;
  column: string;
}

interface Props {
  inserts: readonly PendingInsert[];
  columns: readonly ColumnInfo[];
  shown: readonly number[];
  editable: boolean;
  /** Whether key cells take the user's text instead of reading "auto". */
  keysGiven: boolean;
  /** Names of the columns a new row leaves as the database sets them. */
  readOnly: ReadonlySet<string>;
  locked: boolean;
  editing: InsertEdit | null;
  onEdit(edit: InsertEdit | null): void;
  onSave(index: number, column: string, text: string): void;
  onRemove(index: number): void;
  onAdd(): void;
}

/** The new rows after the loaded ones, and the "Add row" line. */
export function NewRows({ inserts, columns, shown, editable, keysGiven, readOnly, locked, editing, onEdit, onSave, onRemove, onAdd }: Props) {
  return (
    <>
      {inserts.map((row, index) => (
        <tr key={`new-${index}`} className="grid-row new-row">
          {editable && <td className="grid-check-cell" />}
          <td className="grid-rownum">
            <span className="new-row-badge">+</span>
          </td>
          {shown.map((c) => {
            const column = columns[c] as ColumnInfo;
            if (column.isPrimaryKey && !keysGiven) {
              return (
                <td key={c} className="grid-cell dim" title="Auto-generated">
                  auto
                </td>
              );
            }
            if (readOnly.has(column.name)) return <td key={c} className="grid-cell dim" />;
            const text = row[column.name] ?? '';
            if (editing && editing.index === index && editing.column === column.name) {
              return (
                <td key={c} className="grid-cell editing">
                  <CellInput
                    initialValue={text}
                    onSave={(t) => {
                      onSave(index, column.name, t);
                      onEdit(null);
                    }}
                    onCancel={() => onEdit(null)}
                  />
                </td>
              );
            }
            return (
              <td
                key={c}
                className={text === '' ? 'grid-cell new-cell dim' : 'grid-cell new-cell'}
                title={text === '' ? 'Click to enter value' : text}
                onClick={() => {
                  if (!locked) onEdit({ index, column: column.name });
                }}
              >
                {text === '' ? 'NULL' : text}
              </td>
            );
          })}
          {editable && (
            <td className="grid-delete-cell">
              <button type="button" className="grid-remove-new" title="Remove row" aria-label="Remove row" disabled={locked} onClick={() => onRemove(index)}>
                <X size={12} />
              </button>
            </td>
          )}
        </tr>
      ))}
      <tr className="add-row-line">
        {editable && <td className="grid-check-cell" />}
        <td className="grid-rownum" />
        <td colSpan={shown.length + (editable ? 1 : 0)}>
          <button type="button" className="add-row" onClick={onAdd}>
            <Plus size={12} />
            Add row
          </button>
        </td>
      </tr>
    </>
  );
}
