import { Eraser, Trash2, TriangleAlert, X } from 'lucide-react';
import { useState } from 'react';
import '../styles/schema-tools.css';
import { buildDropOrTruncateSql, type TableOperation } from './ddl';
import { useTableStatement } from './useTableStatement';
import { Veil } from './Veil';

interface Props {
  connectionId: string;
  database: string;
  tableName: string;
  kind: string;
  operation: TableOperation;
  onClose(): void;
  onSuccess?: () => void;
}

const TEXTS = {
  drop: {
    title: 'Drop table',
    warning: 'This will permanently delete the table and all its data. This action cannot be undone.',
  },
  truncate: {
    title: 'Truncate table',
    warning: 'This will permanently delete all rows in the table. The table structure will be preserved.',
  },
};

export function DropTruncateDialog({ connectionId, database, tableName, kind, operation, onClose, onSuccess }: Props) {
  const [confirmation, setConfirmation] = useState('');
  const { running, error, run: runStatement } = useTableStatement(connectionId, database, onClose, onSuccess);
  const sql = buildDropOrTruncateSql(operation, kind, database, tableName);
  const texts = TEXTS[operation];
  const enabled = confirmation === tableName && !running;
  const Icon = operation === 'drop' ? Trash2 : Eraser;
  const match = confirmation === '' ? '' : confirmation === tableName ? ' match' : ' mismatch';

  const run = async () => {
    if (!enabled) return;
    await runStatement(sql, database);
  };

  return (
    <Veil onClose={onClose}>
      <div
        className={`st-panel st-glass small-dialog tone-${operation} animate-bento-in`}
        role="dialog"
        aria-modal="true"
        aria-label={texts.title}
        style={{ width: 420 }}
        onKeyDown={(e) => {
          if (e.key === 'Enter') {
            e.preventDefault();
            void run();
          } else if (e.key === 'Escape') onClose();
        }}
      >
        <header className="st-header small">
          <div className="st-tile">
            <Icon size={16} />
          </div>
          <div className="st-header-text">
            <h2 className="st-title">{texts.title}</h2>
            <div className="st-subtitle">
              {database} / {tableName}
            </div>
          </div>
          <button type="button" className="dialog-close" title="Close" onClick={onClose}>
            <X size={16} />
          </button>
        </header>
        <div className="small-body">
          <div className="st-warning">
            <TriangleAlert size={14} />
            <span>{texts.warning}</span>
          </div>
          <div className="st-caption">SQL to execute</div>
          <pre className="st-sql">{sql}</pre>
          <div className="st-confirm-line">
            Type <b className="mono">{tableName}</b> to confirm
          </div>
          <input
            className={`ct-input mono st-confirm${match}`}
            autoFocus
            spellCheck={false}
            placeholder={tableName}
            value={confirmation}
            onChange={(e) => setConfirmation(e.target.value)}
          />
          {error !== null && <div className="st-error block">{error}</div>}
        </div>
        <footer className="st-footer end">
          <button type="button" className="dlg-button outline" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className={`dlg-button action-${operation}`} disabled={!enabled} onClick={() => void run()}>
            {running && <span className="st-spinner" />}
            {texts.title}
          </button>
        </footer>
      </div>
    </Veil>
  );
}
