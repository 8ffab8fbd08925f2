import { Server } from 'lucide-react';
import type { ConnectionConfig } from '../stores/types';
import { ChoiceList } from './ChoiceList';
import { DYNAMODB_DEFAULT_REGION, optionalText, portValue, type FormPatch } from './connectionForm';
import { endpointHostShown, endpointHostStored, endpointPortShown } from './dynamoEndpoint';
import { FieldLabel } from './FieldLabel';
import { LOOPBACK_HOST } from './loopback';
import { DYNAMODB_REGIONS, SECRET_KEY_PLACEHOLDER } from './settingsTexts';

export function DynamoDbConnectionFields({ form, onChange }: { form: ConnectionConfig; onChange(patch: FormPatch): void }) {
  return (
    <div className="dlg-section">
      <div className="dlg-row">
        <div className="dlg-field grow">
          <FieldLabel text="Access Key ID" htmlFor="conn-username" />
          <input id="conn-username" className="dlg-input" autoComplete="off" spellCheck={false} value={form.username}
            placeholder="QTRM4VXZ8KPLW2HNYC6B" onChange={(e) => onChange({ username: e.target.value })} />
        </div>
        <div className="dlg-field grow">
          <FieldLabel text="Secret Access Key" htmlFor="conn-password" />
          <input id="conn-password" className="dlg-input" type="password" value={form.password}
            placeholder={SECRET_KEY_PLACEHOLDER} onChange={(e) => onChange({ password: e.target.value })} />
        </div>
      </div>
      <div className="dlg-field">
        <FieldLabel text="Region" htmlFor="conn-region" />
        <ChoiceList id="conn-region" value={form.database || undefined} fallback={DYNAMODB_DEFAULT_REGION}
          choices={DYNAMODB_REGIONS} onChoose={(database) => onChange({ database })} />
      </div>
      <div className="dlg-field">
        <FieldLabel text="Session Token" note="optional, for temporary credentials" htmlFor="conn-session-token" />
        <input id="conn-session-token" className="dlg-input" type="password" value={form.connectionString ?? ''}
          placeholder="Leave blank for permanent credentials"
          onChange={(e) => onChange({ connectionString: optionalText(e.target.value) })} />
      </div>
      <div className="dlg-field">
        <FieldLabel text="Custom Endpoint" note="optional, for DynamoDB Local" htmlFor="conn-host" />
        <div className="dlg-row">
          <input id="conn-host" className="dlg-input grow" value={endpointHostShown(form.host)} placeholder={LOOPBACK_HOST}
            onChange={(e) => onChange({ host: endpointHostStored(e.target.value) })} />
          <input aria-label="Endpoint port" className="dlg-input port" type="number" value={endpointPortShown(form.port)}
            placeholder="8000" onChange={(e) => onChange({ port: portValue(e.target.value) })} />
        </div>
        <div className="dlg-hint">
          Leave blank to connect to real AWS. Set to <code>{LOOPBACK_HOST}:8000</code> for DynamoDB Local.
        </div>
      </div>
      <div className="dlg-info tone-amber">
        <Server size={14} className="dlg-info-icon" />
        <div className="dlg-info-text">
          <span className="dlg-info-lead">DynamoDB </span>
          is a NoSQL key-value store. Use PartiQL in the query editor, or browse tables directly. Schema-altering
          operations are not applicable.
        </div>
      </div>
    </div>
  );
}
