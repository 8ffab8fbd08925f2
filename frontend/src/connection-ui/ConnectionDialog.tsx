import { X, Zap } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { errorText } from '../stores/commands';
import { useConnectionStore } from '../stores/connectionStore';
import type { ConnectionConfig, DriverType } from '../stores/types';
import { applyPatch, chooseKind, newForm, optionalText, type FormPatch } from './connectionForm';
import { DriverPicker } from './DriverPicker';
import { DynamoDbConnectionFields } from './DynamoDbConnectionFields';
import { FieldLabel } from './FieldLabel';
import { MongoConnectionPanel } from './MongoConnectionPanel';
import { copyText, defaultPanel, initialPanel, mongoConfig, switchToForm, switchToUri, type MongoPanelState } from './mongoForm';
import { buildMongoUri, type MongoUriFields } from './mongoUri';
import { OracleConnectionFields } from './OracleConnectionFields';
import { ServerConnectionFields } from './ServerConnectionFields';
import { SqliteConnectionFields } from './SqliteConnectionFields';
import { TestResultBox, type TestResult } from './TestResultBox';
import { useCopy } from './useCopy';

const NAME_PLACEHOLDERS: Partial<Record<DriverType, string>> = {
  mongodb: 'My Atlas Cluster',
  sqlite: 'My Local Database',
  redis: 'My Redis Server',
};

const WIDTHS: Partial<Record<DriverType, number>> = { mongodb: 520, dynamodb: 500 };

/** Creates a profile (without `profile`) or edits one; it never connects. */
export function ConnectionDialog({ profile, onClose }: { profile?: ConnectionConfig; onClose(): void }) {
  const [form, setForm] = useState<ConnectionConfig>(() => (profile ? { ...profile } : newForm(crypto.randomUUID())));
  const [panel, setPanel] = useState<MongoPanelState>(() => initialPanel(profile));
  const [uriRevealed, setUriRevealed] = useState(profile === undefined);
  const [testing, setTesting] = useState(false);
  const [testResult, setTestResult] = useState<TestResult | null>(null);
  const [showAdvanced, setShowAdvanced] = useState(false);
  const [copied, copy] = useCopy();

  // Answers of a test that ends after the dialog closed, or after a change of kind, are dropped.
  const testRound = useRef(0);
  useEffect(
    () => () => {
      testRound.current++;
    },
    [],
  );

  const change = (patch: FormPatch) => setForm((f) => applyPatch(f, patch));
  const record = () => (form.driver === 'mongodb' ? mongoConfig(form, panel) : form);

  const choose = (driver: DriverType) => {
    setForm((f) => chooseKind(f, driver));
    if (driver === 'mongodb') setPanel(defaultPanel());
    setShowAdvanced(false);
    setTestResult(null);
    testRound.current++;
  };

  const test = async () => {
    const round = ++testRound.current;
    setTesting(true);
    setTestResult(null);
    let result: TestResult;
    try {
      result = { ok: true, message: await useConnectionStore.getState().testConnection(record()) };
    } catch (e) {
      result = { ok: false, message: errorText(e) };
    }
    if (round !== testRound.current) {
      setTesting(false);
      return;
    }
    setTestResult(result);
    setTesting(false);
  };

  const canSave = form.name.trim() !== '';
  const save = () => {
    if (!canSave) return;
    const store = useConnectionStore.getState();
    if (profile) store.updateSaved(record());
    else store.addSaved(record());
    onClose();
  };

  const setField = <K extends keyof MongoUriFields>(key: K, value: MongoUriFields[K]) =>
    setPanel((p) => ({ ...p, fields: { ...p.fields, [key]: value } }));

  return (
    <div
      className="dialog-veil animate-fade-in"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        className="dialog-panel conn-dialog animate-scale-in"
        role="dialog"
        aria-modal="true"
        aria-labelledby="conn-dialog-title"
        style={{ width: WIDTHS[form.driver] ?? 480 }}
      >
        <header className="dialog-header">
          <h2 id="conn-dialog-title" className="dialog-title">
            {profile ? 'Edit Connection' : 'New Connection'}
          </h2>
          <button type="button" className="dialog-close" title="Close" onClick={onClose}>
            <X size={16} />
          </button>
        </header>
        <div className="dialog-body">
          <DriverPicker selected={form.driver} onChoose={choose} />
          <div className="dlg-row">
            <div className="dlg-field grow">
              <FieldLabel text="Connection Name" htmlFor="conn-name" />
              <input id="conn-name" className="dlg-input" autoFocus value={form.name}
                placeholder={NAME_PLACEHOLDERS[form.driver] ?? 'My Database'}
                onChange={(e) => change({ name: e.target.value })} />
            </div>
            <div className="dlg-field group">
              <FieldLabel text="Group" note="optional" htmlFor="conn-group" />
              <input id="conn-group" className="dlg-input" value={form.group ?? ''} placeholder="Production"
                onChange={(e) => change({ group: optionalText(e.target.value) })} />
            </div>
          </div>
          {form.driver === 'mongodb' ? (
            <MongoConnectionPanel
              mode={panel.mode}
              onUriMode={() => {
                const [f, p] = switchToUri(form, panel);
                setForm(f);
                setPanel(p);
              }}
              onFormMode={() => setPanel(switchToForm(form, panel))}
              uri={form.connectionString ?? ''}
              onUriChange={(text) => {
                // Typing is only possible in the clear; what the user types stays shown.
                setUriRevealed(true);
                change({ connectionString: text });
              }}
              revealed={uriRevealed}
              onReveal={setUriRevealed}
              fields={panel.fields}
              onFieldChange={setField}
              generatedUri={buildMongoUri(panel.fields)}
              onCopy={() => copy(copyText(form, panel))}
              copied={copied}
            />
          ) : form.driver === 'oracle' ? (
            <OracleConnectionFields form={form} onChange={change} />
          ) : form.driver === 'sqlite' ? (
            <SqliteConnectionFields form={form} onChange={change} />
          ) : form.driver === 'dynamodb' ? (
            <DynamoDbConnectionFields form={form} onChange={change} />
          ) : (
            <ServerConnectionFields form={form} onChange={change} showAdvanced={showAdvanced}
              onToggleAdvanced={() => setShowAdvanced((s) => !s)} />
          )}
          {testResult && <TestResultBox result={testResult} />}
        </div>
        <footer className="dialog-footer">
          <button type="button" className="dlg-button outline" disabled={testing} onClick={() => void test()}>
            <Zap size={14} />
            {testing ? 'Testing\u2026' : 'Test Connection'}
          </button>
          <div className="dialog-footer-end">
            <button type="button" className="dlg-button outline" onClick={onClose}>
              Cancel
            </button>
            <button type="button" className="dlg-button primary" disabled={!canSave} onClick={save}>
              {profile ? 'Save Changes' : 'Save Connection'}
            </button>
          </div>
        </footer>
      </div>
    </div>
  );
}
