import { Check, ChevronDown, ChevronUp, Copy, Eye, EyeOff, Leaf, Link, SlidersHorizontal } from 'lucide-react';
import { useState } from 'react';
import { FieldLabel } from './FieldLabel';
import { LOOPBACK_HOST } from './loopback';
import type { MongoMode } from './mongoForm';
import { SRV_SCHEME, STANDARD_SCHEME, type MongoUriFields } from './mongoUri';
import { PASSWORD_PLACEHOLDER } from './settingsTexts';
import { Toggle } from './Toggle';
import { maskUri } from './uriMask';

const URI_PLACEHOLDER = [
  'mongodb+srv://<username>:<password>@cluster0.example.mongodb.net/mydb',
  'or',
  `mongodb://${LOOPBACK_HOST}:27017`,
].join('\n');
const SRV_HOST_PLACEHOLDER = 'cluster0.example.mongodb.net';
const MECHANISMS = ['Default', 'SCRAM-SHA-1', 'SCRAM-SHA-256', 'MONGODB-X509', 'GSSAPI', 'PLAIN', 'None'];

export interface MongoPanelProps {
  mode: MongoMode;
  onUriMode(): void;
  onFormMode(): void;
  uri: string;
  onUriChange(text: string): void;
  /** Whether the text area shows the credentials; a saved profile's URI starts masked. */
  revealed: boolean;
  onReveal(revealed: boolean): void;
  fields: MongoUriFields;
  onFieldChange<K extends keyof MongoUriFields>(key: K, value: MongoUriFields[K]): void;
  generatedUri: string;
  onCopy(): void;
  copied: boolean;
}

export function MongoConnectionPanel(props: MongoPanelProps) {
  const { mode, onUriMode, onFormMode } = props;
  // Kept across mode switches while the panel is on screen.
  const [advanced, setAdvanced] = useState(false);
  return (
    <div className="dlg-section mongo-panel">
      <div className="mongo-modes">
        <button type="button" className={`mongo-mode${mode === 'uri' ? ' active' : ''}`} onClick={onUriMode}>
          <Link size={12} />
          Connection String
        </button>
        <button type="button" className={`mongo-mode${mode === 'form' ? ' active' : ''}`} onClick={onFormMode}>
          <SlidersHorizontal size={12} />
          Fill In Fields
        </button>
      </div>
      {mode === 'uri' ? <UriMode {...props} /> : <FormMode {...props} advanced={advanced} onAdvanced={setAdvanced} />}
    </div>
  );
}

function CopiedMark({ copied, idle, done }: { copied: boolean; idle: string; done: string }) {
  return copied ? (
    <>
      <Check size={12} className="dlg-success" />
      {done}
    </>
  ) : (
    <>
      <Copy size={12} />
      {idle}
    </>
  );
}

function UriMode({ uri, onUriChange, revealed, onReveal, onCopy, copied }: MongoPanelProps) {
  const masked = maskUri(uri);
  const hidden = !revealed && masked !== uri;
  return (
    <div className="dlg-section animate-fade-in">
      <div className="dlg-field">
        <div className="dlg-label-line">
          <FieldLabel text="MongoDB URI" htmlFor="conn-mongo-uri" />
          {masked !== uri && (
            <button type="button" className="dlg-text-button" onClick={() => onReveal(!revealed)}
              title={revealed ? 'Hide credentials' : 'Show credentials'}>
              {revealed ? <EyeOff size={12} /> : <Eye size={12} />}
              {revealed ? 'Hide' : 'Reveal'}
            </button>
          )}
        </div>
        <textarea id="conn-mongo-uri" className="dlg-input dlg-uri" rows={3} spellCheck={false}
          value={hidden ? masked : uri} readOnly={hidden} placeholder={URI_PLACEHOLDER}
          onChange={(e) => onUriChange(e.target.value)} />
      </div>
      <div className="dlg-info tone-green">
        <Leaf size={14} className="dlg-info-icon" />
        <div className="dlg-info-text">
          <span className="dlg-info-lead">Atlas: </span>
          Open your cluster → Connect → Drivers → copy the URI and replace <code>{'<password>'}</code> with your real
          password.
        </div>
      </div>
      <button type="button" className="dlg-text-button" disabled={uri.trim() === ''} onClick={onCopy}>
        <CopiedMark copied={copied} idle="Copy URI" done="Copied!" />
      </button>
    </div>
  );
}

function FormMode({
  fields,
  onFieldChange,
  generatedUri,
  onCopy,
  copied,
  advanced,
  onAdvanced,
}: MongoPanelProps & { advanced: boolean; onAdvanced(open: boolean): void }) {
  const srv = fields.scheme === SRV_SCHEME;
  return (
    <div className="dlg-section animate-fade-in">
      <div className="dlg-field">
        <span className="dlg-label">Scheme</span>
        <div className="dlg-row tight">
          {[STANDARD_SCHEME, SRV_SCHEME].map((scheme) => (
            <button key={scheme} type="button" className={`mongo-scheme${fields.scheme === scheme ? ' selected' : ''}`}
              onClick={() => onFieldChange('scheme', scheme)}>
              {scheme}
            </button>
          ))}
        </div>
        {srv && <div className="dlg-hint">SRV handles host discovery automatically — port is not needed.</div>}
      </div>
      <div className="dlg-field">
        <FieldLabel text={srv ? 'Hostname' : 'Host(s)'} htmlFor="conn-mongo-hosts" />
        <input id="conn-mongo-hosts" className="dlg-input" value={fields.hosts}
          placeholder={srv ? SRV_HOST_PLACEHOLDER : `${LOOPBACK_HOST}:27017`}
          onChange={(e) => onFieldChange('hosts', e.target.value)} />
        {!srv && <div className="dlg-hint">Comma-separate for replica sets: host1:27017,host2:27017</div>}
      </div>
      <div className="dlg-row">
        <div className="dlg-field grow">
          <FieldLabel text="Username" htmlFor="conn-mongo-username" />
          <input id="conn-mongo-username" className="dlg-input" value={fields.username} placeholder="admin"
            onChange={(e) => onFieldChange('username', e.target.value)} />
        </div>
        <div className="dlg-field grow">
          <FieldLabel text="Password" htmlFor="conn-mongo-password" />
          <input id="conn-mongo-password" className="dlg-input" type="password" value={fields.password}
            placeholder={PASSWORD_PLACEHOLDER} onChange={(e) => onFieldChange('password', e.target.value)} />
        </div>
      </div>
      <div className="dlg-row">
        <div className="dlg-field grow">
          <FieldLabel text="Auth Source" htmlFor="conn-mongo-auth-source" />
          <input id="conn-mongo-auth-source" className="dlg-input" value={fields.authSource} placeholder="admin"
            onChange={(e) => onFieldChange('authSource', e.target.value)} />
        </div>
        <div className="dlg-field grow">
          <FieldLabel text="Auth Mechanism" htmlFor="conn-mongo-mechanism" />
          <select id="conn-mongo-mechanism" className="dlg-input dlg-select" value={fields.authMechanism}
            onChange={(e) => onFieldChange('authMechanism', e.target.value)}>
            {MECHANISMS.map((m) => (
              <option key={m} value={m}>
                {m}
              </option>
            ))}
          </select>
        </div>
      </div>
      <div className="dlg-field">
        <FieldLabel text="Default Database" note="optional" htmlFor="conn-mongo-database" />
        <input id="conn-mongo-database" className="dlg-input" value={fields.database} placeholder="mydb"
          onChange={(e) => onFieldChange('database', e.target.value)} />
      </div>
      <button type="button" className="dlg-text-button" onClick={() => onAdvanced(!advanced)}>
        Advanced options
        {advanced ? <ChevronUp size={12} /> : <ChevronDown size={12} />}
      </button>
      {advanced && (
        <div className="dlg-advanced animate-fade-in">
          <div className="dlg-field">
            <FieldLabel text="Replica Set Name" note="optional" htmlFor="conn-mongo-replica-set" />
            <input id="conn-mongo-replica-set" className="dlg-input" value={fields.replicaSet} placeholder="rs0"
              onChange={(e) => onFieldChange('replicaSet', e.target.value)} />
          </div>
          {!srv && (
            <div className="dlg-field">
              <span className="dlg-label">TLS / SSL</span>
              <div className="dlg-switch-line">
                <Toggle on={fields.tls} tone="green" label="Enable TLS/SSL" onFlip={() => onFieldChange('tls', !fields.tls)} />
                <span>Enable TLS/SSL</span>
              </div>
              {fields.tls && (
                <div className="dlg-switch-line">
                  <Toggle on={fields.tlsAllowInvalid} tone="amber" label="Allow invalid certificates"
                    onFlip={() => onFieldChange('tlsAllowInvalid', !fields.tlsAllowInvalid)} />
                  <span>Allow invalid certificates</span>
                  <span className="dlg-amber">(insecure)</span>
                </div>
              )}
            </div>
          )}
        </div>
      )}
      <div className="mongo-generated">
        <div className="mongo-generated-head">
          <span className="mongo-generated-title">Generated URI</span>
          <button type="button" className="dlg-text-button" onClick={onCopy}>
            <CopiedMark copied={copied} idle="Copy" done="Copied" />
          </button>
        </div>
        <div className="mongo-generated-uri">{maskUri(generatedUri)}</div>
      </div>
    </div>
  );
}
