import { Check, CircleAlert, Columns3, Plus, X } from 'lucide-react';
import { useEffect, useState } from 'react';
import { createPortal } from 'react-dom';
import type { ColumnInfo } from '../stores/types';
import '../styles/schema-tools.css';
import '../styles/editColumns.css';
import { queueAdd, queueDrop, queueModify, queueRename, removeAdd, runQueue, undoDrop, type ColumnChange } from './columnQueue';
import { EditColumnLine } from './EditColumnLine';
import { describeChange, pendingText, queueMarks, touchedColumns } from './editColumns';
import { modifyStart } from './modifyStart';
import { ModifyTypePanel, type ModifyForm } from './ModifyTypePanel';
import { NEW_COLUMN, NewColumnForm, type NewColumnFields } from './NewColumnForm';
import { sendColumnChange } from './sendColumnChange';
import { useColumnCatalogue, useEditedColumns } from './useColumnCatalogue';

interface Props {
  connectionId: string;
  database: string;
  tableName: string;
  kind: string;
  columns: readonly ColumnInfo[];
  onClose(): void;
  onChanged(): void;
}

export function EditColumnsDialog({ connectionId, database, tableName, kind, columns: resultColumns, onClose, onChanged }: Props) {
  const columns = useEditedColumns(connectionId, database, tableName, resultColumns);
  const [queue, setQueue] = useState<ColumnChange[]>([]);
  // Changes already run: they have left the queue and stay shown as done.
  const [applied, setApplied] = useState<ColumnChange[]>([]);
  const [formOpen, setFormOpen] = useState(false);
  const [fields, setFields] = useState<NewColumnFields>(NEW_COLUMN);
  const [renaming, setRenaming] = useState<{ name: string; text: string } | null>(null);
  const [modifying, setModifying] = useState<ModifyForm | null>(null);
  const [error, setError] = useState<{ text: string; change: ColumnChange | null } | null>(null);
  const [applying, setApplying] = useState(false);
  const catalogue = useColumnCatalogue(connectionId, database, tableName, kind);

  const pending = queueMarks(queue);
  const marks = queueMarks([...applied, ...queue]);
  const touched = touchedColumns(applied);
  const appliedAdds = queueMarks(applied).adds;

  // A panel opened before the catalogue answered is filled once it has.
  useEffect(() => {
    if (catalogue === 'loading' || !modifying?.waiting) return;
    const column = columns.find((c) => c.name === modifying.name);
    if (column) setModifying({ name: column.name, ...modifyStart(column, catalogue), waiting: false });
  }, [catalogue, modifying, columns]);

  const openModify = (column: ColumnInfo) => {
    setRenaming(null);
    if (catalogue === 'loading')
      setModifying({ name: column.name, type: '', nullable: column.isNullable, defaultText: '', note: null, waiting: true });
    else setModifying({ name: column.name, ...modifyStart(column, catalogue), waiting: false });
  };

  const applyModify = () => {
    if (!modifying) return;
    setQueue((q) => queueModify(q, modifying.name, modifying.type, modifying.nullable, modifying.defaultText));
    setModifying(null);
  };

  const openRename = (name: string) => {
    setModifying(null);
    setRenaming({ name, text: pending.renames.get(name) ?? name });
  };

  const confirmRename = () => {
    if (!renaming) return;
    setQueue((q) => queueRename(q, renaming.name, renaming.text));
    setRenaming(null);
  };

  const addColumn = () => {
    setQueue((q) => queueAdd(q, fields.name, fields.dataType, fields.nullable, fields.defaultText));
    setFields(NEW_COLUMN);
    setFormOpen(false);
  };

  const apply = async () => {
    if (queue.length === 0) {
      onClose();
      return;
    }
    setApplying(true);
    setError(null);
    const sent = queue;
    let ran = 0;
    const outcome = await runQueue(
      sent,
      (change) => sendColumnChange(connectionId, database, tableName, change),
      (left) => {
        const done = sent.slice(ran, sent.length - left.length);
        ran = sent.length - left.length;
        setQueue((q) => q.filter((c) => !done.includes(c)));
        setApplied((a) => [...a, ...done]);
      },
    );
    if (outcome.error === null) {
      onChanged();
      onClose();
      return;
    }
    setError({ text: outcome.error, change: sent[ran] ?? null });
    setApplying(false);
  };

  return createPortal(
    <div className="ec-layer animate-fade-in">
      <div className="ec-panel-box st-glass animate-bento-in" role="dialog" aria-modal="true" aria-label="Edit Columns">
        <header className="st-header small">
          <div className="st-tile accent">
            <Columns3 size={16} />
          </div>
          <div className="st-header-text">
            <h2 className="st-title">Edit Columns</h2>
            <div className="st-subtitle mono">
              {database}.{tableName}
            </div>
          </div>
          <button type="button" className="dialog-close" title="Close" onClick={onClose}>
            <X size={16} />
          </button>
        </header>
        <div className="ec-body">
          {columns.map((column) => (
            <div key={column.name}>
              <EditColumnLine
                column={column}
                dropped={marks.drops.has(column.name)}
                newName={marks.renames.get(column.name)}
                applied={touched.has(column.name)}
                modifying={modifying?.name === column.name}
                renameText={renaming?.name === column.name ? renaming.text : null}
                onRenameText={(text) => setRenaming({ name: column.name, text })}
                onRenameConfirm={confirmRename}
                onRenameCancel={() => setRenaming(null)}
                onModify={() => openModify(column)}
                onRename={() => openRename(column.name)}
                onDrop={() => setQueue((q) => queueDrop(q, column.name))}
                onUndo={() => setQueue((q) => undoDrop(q, column.name))}
              />
              {modifying?.name === column.name && (
                <ModifyTypePanel
                  form={modifying}
                  onChange={(patch) => setModifying({ ...modifying, ...patch })}
                  onCancel={() => setModifying(null)}
                  onApply={applyModify}
                />
              )}
            </div>
          ))}
          {appliedAdds.length + pending.adds.length > 0 && (
            <>
              <div className="ec-caption ec-adds-caption">New Columns</div>
              {[...appliedAdds, ...pending.adds].map((c, i) => (
                <div key={i} className="ec-add-line">
                  <span className="ec-name mono">+ {c.name}</span>
                  <span className="ec-type mono">{c.dataType}</span>
                  {c.nullable && <span className="ec-null">NULL</span>}
                  {c.defaultValue !== '' && <span className="ec-default-text mono">= {c.defaultValue}</span>}
                  <span className="ec-actions">
                    {i < appliedAdds.length ? (
                      <span className="ec-applied">
                        <Check size={11} />
                        Applied
                      </span>
                    ) : (
                      <button type="button" className="ec-icon" title="Remove" onClick={() => setQueue((q) => removeAdd(q, c.name))}>
                        <X size={12} />
                      </button>
                    )}
                  </span>
                </div>
              ))}
            </>
          )}
          {formOpen ? (
            <NewColumnForm
              fields={fields}
              onChange={(patch) => setFields((f) => ({ ...f, ...patch }))}
              onAdd={addColumn}
              onClose={() => {
                setFields(NEW_COLUMN);
                setFormOpen(false);
              }}
            />
          ) : (
            <button type="button" className="ec-add-button" onClick={() => setFormOpen(true)}>
              <Plus size={13} />
              Add Column
            </button>
          )}
        </div>
        {error !== null && (
          <div className="ec-error" role="alert">
            <CircleAlert size={14} />
            <div className="ec-error-texts">
              {error.change !== null && <div className="ec-error-change">Failed: {describeChange(error.change)}</div>}
              <div className="ec-error-text">{error.text}</div>
            </div>
          </div>
        )}
        <footer className="st-footer">
          <span className={queue.length > 0 ? 'ec-count pending' : 'ec-count'}>{pendingText(queue.length)}</span>
          <div className="st-footer-end">
            <button type="button" className="dlg-button outline" onClick={onClose}>
              Cancel
            </button>
            <button
              type="button"
              className="dlg-button primary"
              disabled={applying || queue.length === 0}
              onClick={() => void apply()}
            >
              {applying && <span className="st-spinner" />}
              {applying ? 'Applying\u2026' : 'Apply Changes'}
            </button>
          </div>
        </footer>
      </div>
    </div>,
    document.body,
  );
}
