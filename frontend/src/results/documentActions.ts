import * as commands from '../stores/commands';
import { useTabStore } from '../stores/tabStore';
import type { JsonValue } from '../stores/types';
import { planDocumentInsert, planDocumentSave } from './documents';

function target(tabId: string) {
  const tab = useTabStore.getState().tabs.find((t) => t.id === tabId);
  if (!tab || !tab.connectionId || !tab.database || !tab.tableName) return undefined;
  return { connectionId: tab.connectionId, database: tab.database, table: tab.tableName };
}

const setError = (tabId: string, text: string | null) => useTabStore.getState().setTabApplyError(tabId, text);

/**
 * Saves the document editor's text over the loaded document, whose own `_id`
 * names the document replaced. Answers null on success, else the error shown.
 */
export async function saveDocument(tabId: string, text: string, loadedId: JsonValue | undefined): Promise<string | null> {
  const t = target(tabId);
  if (!t) return null;
  setError(tabId, null);
  const plan = planDocumentSave(text, loadedId);
  if ('error' in plan) {
    setError(tabId, plan.error);
    return plan.error;
  }
  try {
    await commands.replace_document(t.connectionId, t.database, t.table, plan.id, plan.replacement);
  } catch (e) {
    const error = `Save failed: ${String(e)}`;
    setError(tabId, error);
    return error;
  }
  void useTabStore.getState().refreshTableTab(tabId);
  return null;
}

export async function insertDocument(tabId: string, text: string): Promise<void> {
  const t = target(tabId);
  if (!t) return;
  setError(tabId, null);
  const plan = planDocumentInsert(text);
  if ('error' in plan) {
    setError(tabId, plan.error);
    return;
  }
  try {
    await commands.insert_row(t.connectionId, t.database, t.table, plan.data);
  } catch (e) {
    setError(tabId, `Insert failed: ${String(e)}`);
    return;
  }
  void useTabStore.getState().refreshTableTab(tabId);
}
