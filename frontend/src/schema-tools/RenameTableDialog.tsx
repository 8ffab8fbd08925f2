import { Pencil, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import '../styles/schema-tools.css';
import { buildRenameTableSql } from './ddl';
import { useTableStatement } from './useTableStatement';
import { Veil } from './Veil';

interface Props {
  connectionId: string;
  database: string;
  tableName: string;
  kind: string;
  onClose(): void;
  onSuccess?: () => void;
}

export function RenameTableDialog({ connectionId, database, tableName, kind, onClose, onSuccess }: Props) {
  const [newName, setNewName] = useState(tableName);
  const { running, error, run: runStatement } = useTableStatement(connectionId, database, onClose, onSuccess);
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);

  const trimmed = newName.trim();
  const acceptable = trimmed !== '' && trimmed !== tableName;
  const sql = acceptable ? buildRenameTableSql(kind, database, tableName, trimmed) : '';
  const enabled = acceptable && !running;

  const run = async () => {
    if (!enabled) return;
    await runStatement(sql, database);
  };

  return (
    <Veil onClose={onClose}>
      <div
        className="st-panel st-glass small-dialog tone-rename animate-bento-in"
        role="dialog"
        aria-modal="true"
        aria-label="Rename table"
        style={{ width: 380 }}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            void run();
          } else if (e.key === 'Escape') onClose();
        }}
      >
        <header className="st-header small">
          <div className="st-tile">
            <Pencil size={16} />
          </div>
          <div className="st-header-text">
            <h2 className="st-title">Rename table</h2>
            <div className="st-subtitle">
              {database} / {tableName}
            </div>
          </div>
          <button type="button" className="dialog-close" title="Close" onClick={onClose}>
            <X size={16} />
          </button>
        </header>
        <div className="small-body">
          <label className="st-caption">
            New table name
            <input
              ref={input}
              className="ct-input mono st-rename-input"
              spellCheck={false}
              value={newName}
              onChange={(e) => setNewName(e.target.value)}
            />
          </label>
          {acceptable && (
            <>
              <div className="st-caption">SQL to execute</div>
              <pre className="st-sql">{sql}</pre>
            </>
          )}
          {error !== null && <div className="st-error block">{error}</div>}
        </div>
        <footer className="st-footer end">
          <button type="button" className="dlg-button outline" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="dlg-button primary" disabled={!enabled} onClick={() => void run()}>
            {running && <span className="st-spinner" />}
            Rename
          </button>
        </footer>
      </div>
    </Veil>
  );
}
