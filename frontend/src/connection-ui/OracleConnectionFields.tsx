import type { ConnectionConfig } from '../stores/types';
import { optionalText, portValue, type FormPatch } from './connectionForm';
import { FieldLabel } from './FieldLabel';
import { LOOPBACK_HOST } from './loopback';
import { OracleNotice } from './OracleNotice';
import { PASSWORD_PLACEHOLDER } from './settingsTexts';

export function OracleConnectionFields({ form, onChange }: { form: ConnectionConfig; onChange(patch: FormPatch): void }) {
  return (
    <div className="dlg-section">
      <OracleNotice />
      <div className="dlg-lead">Fill in connection details to save for later:</div>
      <div className="dlg-row">
        <div className="dlg-field grow">
          <FieldLabel text="Host" htmlFor="conn-host" />
          <input id="conn-host" className="dlg-input" value={form.host} placeholder={LOOPBACK_HOST}
            onChange={(e) => onChange({ host: e.target.value })} />
        </div>
        <div className="dlg-field port">
          <FieldLabel text="Port" htmlFor="conn-port" />
          <input id="conn-port" className="dlg-input" type="number" value={form.port}
            onChange={(e) => onChange({ port: portValue(e.target.value) })} />
        </div>
      </div>
      <div className="dlg-row">
        <div className="dlg-field grow">
          <FieldLabel text="Username" htmlFor="conn-username" />
          <input id="conn-username" className="dlg-input" value={form.username} placeholder="system"
            onChange={(e) => onChange({ username: e.target.value })} />
        </div>
        <div className="dlg-field grow">
          <FieldLabel text="Password" htmlFor="conn-password" />
          <input id="conn-password" className="dlg-input" type="password" value={form.password}
            placeholder={PASSWORD_PLACEHOLDER} onChange={(e) => onChange({ password: e.target.value })} />
        </div>
      </div>
      <div className="dlg-field">
        <FieldLabel text="Service Name / SID" htmlFor="conn-database" />
        <input id="conn-database" className="dlg-input" value={form.database ?? ''} placeholder="ORCL"
          onChange={(e) => onChange({ database: optionalText(e.target.value) })} />
      </div>
    </div>
  );
}
