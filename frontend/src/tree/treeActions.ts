// What the tree's menu entries do with the stores and the command client.

import * as commands from '../stores/commands';
import { useTabStore } from '../stores/tabStore';

/** Clipboard writes give no feedback and report no failure. */
export function copyText(text: string): void {
  Promise.resolve()
    .then(() => navigator.clipboard.writeText(text))
    .catch(() => {});
}

/** A query tab bound to the database whose text is `text`. */
export function openQueryTab(connectionId: string, title: string, database: string, text: string): void {
  const tabs = useTabStore.getState();
  tabs.addTab(connectionId, title, database);
  const id = useTabStore.getState().activeTabId;
  if (id !== null && text !== '') tabs.updateQuery(id, text);
}

/** The table's DDL in a new query tab; a refusal opens nothing. */
export async function openCreateScript(connectionId: string, database: string, table: string): Promise<void> {
  let ddl: string;
  try {
    ddl = await commands.get_table_ddl(connectionId, database, table);
  } catch {
    return;
  }
  openQueryTab(connectionId, `CREATE ${table}`, database, ddl);
}
