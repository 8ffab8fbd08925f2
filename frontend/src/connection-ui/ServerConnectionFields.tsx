import { ChevronDown, ChevronUp } from 'lucide-react';
import type { ConnectionConfig } from '../stores/types';
import { ChoiceList } from './ChoiceList';
import { optionalText, portValue, type FormPatch } from './connectionForm';
import { FieldLabel } from './FieldLabel';
import { LOOPBACK_HOST } from './loopback';
import {
  MYSQL_SSL_MODES,
  PASSWORD_PLACEHOLDER,
  POSTGRES_SSL_MODES,
  SERVER_TEXTS,
  SQLSERVER_ENCRYPTION,
} from './settingsTexts';
import { Toggle } from './Toggle';

interface Props {
  form: ConnectionConfig;
  onChange(patch: FormPatch): void;
  showAdvanced: boolean;
  onToggleAdvanced(): void;
}

export function ServerConnectionFields({ form, onChange, showAdvanced, onToggleAdvanced }: Props) {
  const texts = SERVER_TEXTS[form.driver];
  if (!texts) return null;
  return (
    <div className="dlg-section">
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
          <FieldLabel text="Username" htmlFor="conn-username" {...(texts.usernameNote ? { note: texts.usernameNote } : {})} />
          <input id="conn-username" className="dlg-input" value={form.username} placeholder={texts.usernamePlaceholder}
            onChange={(e) => onChange({ username: e.target.value })} />
        </div>
        <div className="dlg-field grow">
          <FieldLabel text="Password" htmlFor="conn-password" />
          <input id="conn-password" className="dlg-input" type="password" value={form.password}
            placeholder={PASSWORD_PLACEHOLDER} onChange={(e) => onChange({ password: e.target.value })} />
        </div>
      </div>
      <div className="dlg-field">
        <FieldLabel text={texts.databaseLabel} htmlFor="conn-database" {...(texts.databaseNote ? { note: texts.databaseNote } : {})} />
        <input id="conn-database" className="dlg-input" value={form.database ?? ''} placeholder={texts.databasePlaceholder}
          onChange={(e) => onChange({ database: optionalText(e.target.value) })} />
      </div>
      <button type="button" className="dlg-text-button" onClick={onToggleAdvanced}>
        Advanced options
        {showAdvanced ? <ChevronUp size={12} /> : <ChevronDown size={12} />}
      </button>
      {showAdvanced && (
        <div className="dlg-advanced animate-fade-in">
          {texts.advanced === 'mysql' && <SslMode form={form} onChange={onChange} postgres={false} />}
          {texts.advanced === 'postgres' && (
            <>
              <SslMode form={form} onChange={onChange} postgres />
              <AppName form={form} onChange={onChange} />
            </>
          )}
          {texts.advanced === 'sqlserver' && <SqlServerOptions form={form} onChange={onChange} />}
        </div>
      )}
    </div>
  );
}

type PartProps = Pick<Props, 'form' | 'onChange'>;

function SslMode({ form, onChange, postgres }: PartProps & { postgres: boolean }) {
  return (
    <div className="dlg-field">
      <FieldLabel text="SSL Mode" htmlFor="conn-ssl-mode" />
      <ChoiceList id="conn-ssl-mode" value={form.sslMode} fallback={postgres ? 'prefer' : 'preferred'}
        choices={postgres ? POSTGRES_SSL_MODES : MYSQL_SSL_MODES} onChoose={(sslMode) => onChange({ sslMode })} />
    </div>
  );
}

function AppName({ form, onChange }: PartProps) {
  return (
    <div className="dlg-field">
      <FieldLabel text="Application Name" note="optional" htmlFor="conn-app-name" />
      <input id="conn-app-name" className="dlg-input" value={form.appName ?? ''} placeholder="quenfeldb"
        onChange={(e) => onChange({ appName: optionalText(e.target.value) })} />
    </div>
  );
}

function SqlServerOptions({ form, onChange }: PartProps) {
  const trusted = form.trustServerCertificate !== false;
  return (
    <>
      <div className="dlg-field">
        <FieldLabel text="Instance Name" note="optional" htmlFor="conn-instance" />
        <input id="conn-instance" className="dlg-input" value={form.instanceName ?? ''} placeholder="SQLEXPRESS"
          onChange={(e) => onChange({ instanceName: optionalText(e.target.value) })} />
        <div className="dlg-hint">Leave blank for the default instance.</div>
      </div>
      <div className="dlg-field">
        <FieldLabel text="Encryption" htmlFor="conn-encrypt" />
        <ChoiceList id="conn-encrypt" value={form.encrypt} fallback="optional" choices={SQLSERVER_ENCRYPTION}
          onChoose={(encrypt) => onChange({ encrypt })} />
      </div>
      <AppName form={form} onChange={onChange} />
      <div className="dlg-field">
        <span className="dlg-label">Trust Server Certificate</span>
        <div className="dlg-switch-line">
          <Toggle on={trusted} tone="accent" label="Trust Server Certificate"
            onFlip={() => onChange({ trustServerCertificate: !trusted })} />
          <span>Trust without chain validation</span>
          {!trusted && <span className="dlg-amber">(requires valid cert)</span>}
        </div>
      </div>
    </>
  );
}
