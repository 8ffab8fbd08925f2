import { Check, Pencil, RotateCw, Trash2, X } from 'lucide-react';
import type { ColumnInfo } from '../stores/types';

interface Props {
  column: ColumnInfo;
  dropped: boolean;
  newName: string | undefined;
  /** A change of this column has already run; the line only shows it. */
  applied: boolean;
  modifying: boolean;
  /** The rename field's text while this column is being renamed, else null. */
  renameText: string | null;
  onRenameText(text: string): void;
  onRenameConfirm(): void;
  onRenameCancel(): void;
  onModify(): void;
  onRename(): void;
  onDrop(): void;
  onUndo(): void;
}

function ColumnName({ name, dropped, newName }: { name: string; dropped: boolean; newName: string | undefined }) {
  if (dropped) return <span className="ec-name mono struck">{name}</span>;
  if (newName !== undefined)
    return (
      <span className="ec-name mono">
        <s className="ec-old-name">{name}</s>
        <span className="ec-arrow">{'\u2192'}</span>
        <span className="ec-new-name">{newName}</span>
      </span>
    );
  return <span className="ec-name mono">{name}</span>;
}

export function EditColumnLine(p: Props) {
  const { column } = p;
  const renaming = p.renameText !== null;
  const ground = p.dropped ? 'dropped' : renaming || p.modifying ? 'active' : 'plain';
  return (
    <div className={`ec-line ${ground}`} data-column={column.name}>
      {renaming ? (
        <input
          className="ec-rename-input mono"
          autoFocus
          spellCheck={false}
          value={p.renameText ?? ''}
          onChange={(e) => p.onRenameText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') p.onRenameConfirm();
            else if (e.key === 'Escape') {
              e.stopPropagation();
              p.onRenameCancel();
            }
          }}
        />
      ) : (
        <ColumnName name={column.name} dropped={p.dropped} newName={p.newName} />
      )}
      <span className="ec-type mono">{column.dataType}</span>
      {column.isPrimaryKey ? <span className="ec-pk">PK</span> : column.isNullable && <span className="ec-null">NULL</span>}
      <span className="ec-actions">
        {renaming ? (
          <>
            <button type="button" className="ec-icon confirm" title="Confirm" onClick={p.onRenameConfirm}>
              <Check size={12} />
            </button>
            <button type="button" className="ec-icon" title="Cancel" onClick={p.onRenameCancel}>
              <X size={12} />
            </button>
          </>
        ) : p.applied ? (
          <span className="ec-applied">
            <Check size={11} />
            Applied
          </span>
        ) : p.dropped ? (
          <button type="button" className="ec-undo" onClick={p.onUndo}>
            Undo
          </button>
        ) : (
          !column.isPrimaryKey && (
            <>
              <button type="button" className={p.modifying ? 'ec-icon lit' : 'ec-icon'} title="Modify type" onClick={p.onModify}>
                <RotateCw size={12} />
              </button>
              <button type="button" className="ec-icon" title="Rename" onClick={p.onRename}>
                <Pencil size={12} />
              </button>
              <button type="button" className="ec-icon danger" title="Drop column" onClick={p.onDrop}>
                <Trash2 size={12} />
              </button>
            </>
          )
        )}
      </span>
    </div>
  );
}
