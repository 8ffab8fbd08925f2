import { Check, CircleAlert, RefreshCw, Save } from 'lucide-react';
import { useState } from 'react';
import { useActiveConfigs } from '../stores/hooks/useActiveConfigs';
import { useSavedQueries } from '../stores/hooks/useSavedQueries';
import { pickedDatabase } from '../stores/pickedDatabase';
import { useSavedQueryStore } from '../stores/savedQueryStore';
import { useSchemaStore } from '../stores/schemaStore';
import type { WriteOutcome } from '../stores/savedQueriesWriter';
import { useTabStore, type Tab } from '../stores/tabStore';
import { NamingField } from './NamingField';
import { useTimedMessage } from './useTimedMessage';

const CONFIRMATION_MS = 1500;
const FAILURE_MS = 6000;
const UNKNOWN_DRIVER = 'mysql';

/** Saving the tab's text as a saved query, or updating the saved query it is linked to. */
export function SaveArea({ tab }: { tab: Tab }) {
  const saved = useSavedQueries();
  const activeConfigs = useActiveConfigs();
  const [naming, setNaming] = useState(false);
  const [name, setName] = useState('');
  const [message, show] = useTimedMessage();

  const linked = saved.find((q) => q.id === tab.savedQueryId);
  const modified = linked !== undefined && tab.query !== linked.query;
  const blank = tab.query.trim() === '';

  // The confirmation waits for the file: a failed write shows its failure instead.
  const report = async (outcome: Promise<WriteOutcome>, done: string, failed: string) => {
    const error = await outcome;
    if (error === null) show({ kind: 'ok', text: done }, CONFIRMATION_MS);
    else show({ kind: 'error', text: `${failed}${error}` }, FAILURE_MS);
  };

  const openNaming = () => {
    if (blank) return;
    setName(tab.title);
    setNaming(true);
  };
  const closeNaming = () => {
    setNaming(false);
    setName('');
  };
  const confirm = () => {
    const trimmed = name.trim();
    if (trimmed === '') return;
    const { id, written } = useSavedQueryStore.getState().addQuery({
      name: trimmed,
      query: tab.query,
      connectionId: tab.connectionId,
      // What the picker shows is what the query ran against.
      database: pickedDatabase(
        tab.database,
        useSchemaStore.getState().getNodes(tab.connectionId).map((n) => n.name),
      ),
      driver: activeConfigs[tab.connectionId]?.driver ?? UNKNOWN_DRIVER,
    });
    useTabStore.getState().setTabSavedQueryId(tab.id, id);
    closeNaming();
    void report(written, 'Saved!', 'Save failed: ');
  };
  const update = () => {
    if (!linked) return;
    void report(useSavedQueryStore.getState().updateQuery(linked.id, tab.query), 'Updated!', 'Update failed: ');
  };

  if (naming) return <NamingField name={name} onName={setName} onConfirm={confirm} onClose={closeNaming} />;
  if (message) {
    const Icon = message.kind === 'ok' ? Check : CircleAlert;
    return (
      <span className={`save-message ${message.kind} animate-fade-in`} title={message.text}>
        <Icon size={12} />
        {message.text}
      </span>
    );
  }
  if (modified) {
    return (
      <>
        <button type="button" className="toolbar-button update" title={`Update "${linked.name}"`} onClick={update}>
          <RefreshCw size={12} />
          Update
        </button>
        <button type="button" className="toolbar-button save" title="Save as new query" onClick={openNaming}>
          <Save size={12} />
          Save as
        </button>
      </>
    );
  }
  return (
    <button type="button" className="toolbar-button save" title="Save query" disabled={blank} onClick={openNaming}>
      <Save size={12} />
      Save
    </button>
  );
}
