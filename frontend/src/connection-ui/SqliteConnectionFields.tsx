import { Database, FolderOpen } from 'lucide-react';
import { dialogOpen, type DialogFilter } from '../stores/plugins';
import type { ConnectionConfig } from '../stores/types';
import type { FormPatch } from './connectionForm';
import { FieldLabel } from './FieldLabel';

const FILTERS: DialogFilter[] = [
  { name: 'SQLite Database', extensions: ['sqlite', 'sqlite3', 'db', 'db3', 's3db', 'sl3'] },
  { name: 'All Files', extensions: ['*'] },
];

export function SqliteConnectionFields({ form, onChange }: { form: ConnectionConfig; onChange(patch: FormPatch): void }) {
  const browse = () => {
    dialogOpen('Select SQLite Database File', FILTERS).then(
      (path) => {
        if (typeof path === 'string') onChange({ filePath: path });
      },
      () => {
        // A dialog that fails changes nothing.
      },
    );
  };
  return (
    <div className="dlg-section">
      <div className="dlg-field">
        <FieldLabel text="Database File Path" htmlFor="conn-file-path" />
        <div className="dlg-row tight">
          <input id="conn-file-path" className="dlg-input grow" spellCheck={false} value={form.filePath ?? ''}
            placeholder="C:\Users\you\data.db  or  /home/you/data.db"
            onChange={(e) => onChange({ filePath: e.target.value })} />
          <button type="button" className="dlg-icon-button" title="Browse for file" onClick={browse}>
            <FolderOpen size={14} />
          </button>
        </div>
        <div className="dlg-hint">
          Absolute path to a <code>.sqlite</code> or <code>.db</code> file. The file will be created automatically if it
          does not exist.
        </div>
      </div>
      <div className="dlg-info tone-violet">
        <Database size={14} className="dlg-info-icon" />
        <div className="dlg-info-text">
          <span className="dlg-info-lead">SQLite </span>
          is a self-contained, serverless database — no host, port, or credentials required.
        </div>
      </div>
    </div>
  );
}
