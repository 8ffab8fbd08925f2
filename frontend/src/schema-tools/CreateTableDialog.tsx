import { Check, Plus, Trash2, X } from 'lucide-react';
import { useId, useState } from 'react';
import '../styles/schema-tools.css';
import { CopyButton } from './CopyButton';
import {
  changeCreateColumn,
  columnCountText,
  createTableError,
  enabledFlags,
  firstCreateColumn,
  typePlaceholder,
} from './createTableForm';
import { buildCreateTableSql, newCreateTableColumn, type CreateTableColumn } from './ddl';
import { createTypesFor } from './ddlTypes';
import { FlagToggle } from './FlagToggle';
import { useTableStatement } from './useTableStatement';
import { Veil } from './Veil';

interface Props {
  connectionId: string;
  database: string;
  kind: string;
  onClose(): void;
  onSuccess?: () => void;
}

export function CreateTableDialog({ connectionId, database, kind, onClose, onSuccess }: Props) {
  const [tableName, setTableName] = useState('');
  const [columns, setColumns] = useState<CreateTableColumn[]>(() => [firstCreateColumn(kind)]);
  const { running, error, setError, run: runStatement } = useTableStatement(connectionId, database, onClose, onSuccess);
  const typesId = useId();
  const ddl = buildCreateTableSql(kind, database, tableName, columns);

  const change = (id: string, patch: Partial<Omit<CreateTableColumn, 'id'>>) =>
    setColumns((cs) => cs.map((c) => (c.id === id ? changeCreateColumn(c, patch) : c)));
  const addColumn = () => setColumns((cs) => [...cs, newCreateTableColumn()]);

  const create = async () => {
    const invalid = createTableError(tableName, columns);
    if (invalid) {
      setError(invalid);
      return;
    }
    await runStatement(ddl, database === '' ? null : database);
  };

  return (
    <Veil onClose={onClose}>
      <div className="st-panel create-table-dialog animate-scale-in" role="dialog" aria-modal="true" aria-label="Create Table">
        <header className="st-header">
          <div>
            <h2 className="st-title">Create Table</h2>
            <div className="st-subtitle">
              {database !== '' && (
                <>
                  <span className="st-accent-mono">{database}</span>
                  {' \u00b7 '}
                </>
              )}
              {kind}
            </div>
          </div>
          <button type="button" className="dialog-close" title="Close" onClick={onClose}>
            <X size={16} />
          </button>
        </header>
        <div className="ct-name-row">
          <label className="ct-label" htmlFor={`${typesId}-name`}>
            Table name
          </label>
          <input
            id={`${typesId}-name`}
            className="ct-input mono ct-table-name"
            autoFocus
            spellCheck={false}
            placeholder="my_table"
            value={tableName}
            onChange={(e) => setTableName(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'Enter') {
                e.preventDefault();
                addColumn();
              }
            }}
          />
        </div>
        <div className="ct-body">
          <div className="ct-grid-side">
            <div className="ct-grid">
              <div className="ct-grid-row ct-grid-head">
                <span>#</span>
                <span>Name</span>
                <span>Type</span>
                <span title="NOT NULL">NN</span>
                <span title="Primary Key">PK</span>
                <span title="Auto Increment">AI</span>
                <span title="Unique">UQ</span>
                <span>Default</span>
                <span />
              </div>
              {columns.map((c, i) => {
                const rules = enabledFlags(kind, c);
                return (
                  <div key={c.id} className="ct-grid-row ct-column" data-column-id={c.id}>
                    <span className="ct-position">{i + 1}</span>
                    <input
                      className="ct-input mono"
                      spellCheck={false}
                      placeholder="column_name"
                      value={c.name}
                      onChange={(e) => change(c.id, { name: e.target.value })}
                    />
                    <input
                      className="ct-input mono"
                      spellCheck={false}
                      list={`${typesId}-types`}
                      placeholder={typePlaceholder(kind)}
                      value={c.type}
                      onChange={(e) => change(c.id, { type: e.target.value })}
                    />
                    <FlagToggle kind="nn" title="NOT NULL" on={c.notNull} disabled={!rules.notNull}
                      onToggle={() => change(c.id, { notNull: !c.notNull })} />
                    <FlagToggle kind="pk" title="Primary Key" on={c.primaryKey} disabled={false}
                      onToggle={() => change(c.id, { primaryKey: !c.primaryKey })} />
                    <FlagToggle kind="ai" title="Auto Increment" on={c.autoIncrement} disabled={!rules.autoIncrement}
                      onToggle={() => change(c.id, { autoIncrement: !c.autoIncrement })} />
                    <FlagToggle kind="uq" title="Unique" on={c.unique} disabled={!rules.unique}
                      onToggle={() => change(c.id, { unique: !c.unique })} />
                    <input
                      className="ct-input mono"
                      spellCheck={false}
                      placeholder={'\u2014'}
                      value={c.defaultValue}
                      disabled={!rules.defaultValue}
                      onChange={(e) => change(c.id, { defaultValue: e.target.value })}
                    />
                    <button
                      type="button"
                      className="ct-remove"
                      title="Remove column"
                      disabled={columns.length === 1}
                      onClick={() => setColumns((cs) => cs.filter((x) => x.id !== c.id))}
                    >
                      <Trash2 size={13} />
                    </button>
                  </div>
                );
              })}
            </div>
            <datalist id={`${typesId}-types`}>
              {createTypesFor(kind).map((t) => (
                <option key={t} value={t} />
              ))}
            </datalist>
            <button type="button" className="st-text-button ct-add" onClick={addColumn}>
              <Plus size={13} />
              Add column
            </button>
          </div>
          <div className="ct-preview">
            <div className="st-preview-head">
              <span>DDL Preview</span>
              {ddl !== '' && <CopyButton text={ddl} />}
            </div>
            {ddl !== '' ? (
              <pre className="ct-ddl">{ddl}</pre>
            ) : (
              <p className="ct-hint">Fill in the table name and columns to see the generated DDL.</p>
            )}
          </div>
        </div>
        <footer className="st-footer">
          {error !== null ? (
            <span className="st-error" title={error}>
              {error}
            </span>
          ) : (
            <span className="ct-count">{columnCountText(columns)}</span>
          )}
          <div className="st-footer-end">
            <button type="button" className="dlg-button outline" onClick={onClose}>
              Cancel
            </button>
            <button
              type="button"
              className="dlg-button primary"
              disabled={running || tableName.trim() === '' || ddl === ''}
              onClick={() => void create()}
            >
              {running ? <span className="st-spinner" /> : <Check size={14} />}
              {running ? 'Creating\u2026' : 'Create Table'}
            </button>
          </div>
        </footer>
      </div>
    </Veil>
  );
}
