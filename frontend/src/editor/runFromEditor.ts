import type { editor } from 'monaco-editor';
import { useTabStore } from '../stores/tabStore';

/** Runs the editor's selection when it holds more than white space, else the active tab's whole text. */
export function runFromEditor(ed: editor.ICodeEditor): void {
  const store = useTabStore.getState();
  const id = store.activeTabId;
  if (id === null) return;
  const selection = ed.getSelection();
  const model = ed.getModel();
  const text = selection && model ? model.getValueInRange(selection) : '';
  if (text.trim() !== '') void store.executeQueryWithText(id, text);
  else void store.executeQuery(id);
}

/** Stops waiting for the active tab's run; nothing when it is not running. */
export function cancelFromEditor(): void {
  const store = useTabStore.getState();
  const tab = store.tabs.find((t) => t.id === store.activeTabId);
  if (tab?.isExecuting) store.cancelQuery(tab.id);
}
