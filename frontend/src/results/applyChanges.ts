// Writing a table tab's pending changes and deleting its rows. Every command is
// awaited before the next; each change leaves the pending set as soon as its
// command succeeded, so a retry after a failure neither repeats an insert nor
// loses an edit. Every step reads the tab afresh.

import type { DriverType, JsonObject, JsonValue } from '../stores/types';
import type { Tab } from '../stores/tabStore';
import {
  NotJsonEdit,
  groupEdits,
  insertData,
  removeRowEdits,
  removeWritten,
  updateData,
  type EditState,
  type PendingInsert,
  type RowEdits,
} from './pendingChanges';

export interface EditingDeps {
  update_row(connectionId: string, database: string, table: string, primaryKey: JsonValue, data: JsonValue): Promise<unknown>;
  insert_row(connectionId: string, database: string, table: string, data: JsonValue): Promise<unknown>;
  delete_row(connectionId: string, database: string, table: string, primaryKey: JsonValue): Promise<unknown>;
  tab(id: string): Tab | undefined;
  setEditState(id: string, state: EditState): void;
  setInserts(id: string, list: PendingInsert[]): void;
  setApplyError(id: string, text: string | null): void;
  refresh(id: string): Promise<void>;
}

export const editStateOf = (tab: Tab | undefined): EditState => ({
  edits: tab?.pendingEdits ?? {},
  originals: tab?.pendingEditOriginals ?? {},
});

interface Target {
  connectionId: string;
  database: string;
  table: string;
}

function targetOf(tab: Tab | undefined): Target | undefined {
  if (!tab || tab.mode !== 'table' || !tab.connectionId || !tab.database || !tab.tableName) return undefined;
  return { connectionId: tab.connectionId, database: tab.database, table: tab.tableName };
}

export type ApplyOutcome = 'written' | 'failed' | 'not-run';

/** Apply: one update per edited row in the order of its first edit, then one insert per new row. */
export async function applyPendingChanges(
  deps: EditingDeps,
  tabId: string,
  driver: DriverType | undefined,
): Promise<ApplyOutcome> {
  const start = deps.tab(tabId);
  const target = targetOf(start);
  if (!start || !target) return 'not-run';
  deps.setApplyError(tabId, null);
  const { connectionId, database, table } = target;
  // Every row's data first: an edit that cannot be sent stops Apply before anything is written.
  let updates: Array<{ row: RowEdits; data: JsonObject }>;
  try {
    updates = groupEdits(start.pendingEdits ?? {}).map((row) => ({
      row,
      data: updateData(row, start.pendingEditOriginals ?? {}, driver),
    }));
  } catch (e) {
    if (!(e instanceof NotJsonEdit)) throw e;
    deps.setApplyError(tabId, e.message);
    return 'not-run';
  }
  let outcome: ApplyOutcome = 'written';
  try {
    for (const { row, data } of updates) {
      await deps.update_row(connectionId, database, table, row.key, data);
      const written = row.cells.map(([k, , text]) => [k, text] as const);
      deps.setEditState(tabId, removeWritten(editStateOf(deps.tab(tabId)), written));
    }
    for (const insert of start.pendingInserts ?? []) {
      const data = insertData(insert);
      if (data) await deps.insert_row(connectionId, database, table, data);
      deps.setInserts(tabId, (deps.tab(tabId)?.pendingInserts ?? []).filter((r) => r !== insert));
    }
  } catch (e) {
    deps.setApplyError(tabId, `Apply failed: ${String(e)}`);
    outcome = 'failed';
  }
  await deps.refresh(tabId);
  return outcome;
}

export interface RowToDelete {
  rowKey: string;
  key: JsonObject | undefined;
}

export interface DeleteHooks {
  /** Marks rows as being deleted (true) or no longer (false). */
  mark(rowKeys: readonly string[], deleting: boolean): void;
  untick(rowKey: string): void;
}

export const NO_KEY_DELETE =
  'Cannot DELETE: this table has no primary key. Add a PRIMARY KEY constraint to delete rows inline, or run a DELETE statement from the query editor.';
export const NO_KEY_DELETE_SELECTED =
  'Cannot DELETE: this table has no primary key. Add a PRIMARY KEY constraint to delete rows inline.';

/** Deletes one row at once; its edits go when it is gone, and the page is read again. */
export async function deleteRow(deps: EditingDeps, tabId: string, row: RowToDelete, hooks: DeleteHooks): Promise<void> {
  const target = targetOf(deps.tab(tabId));
  if (!target) return;
  deps.setApplyError(tabId, null);
  if (!row.key) {
    deps.setApplyError(tabId, NO_KEY_DELETE);
    return;
  }
  hooks.mark([row.rowKey], true);
  try {
    await deps.delete_row(target.connectionId, target.database, target.table, row.key);
    hooks.untick(row.rowKey);
    deps.setEditState(tabId, removeRowEdits(editStateOf(deps.tab(tabId)), row.rowKey));
    hooks.mark([row.rowKey], false);
    await deps.refresh(tabId);
  } catch (e) {
    deps.setApplyError(tabId, `Delete failed: ${String(e)}`);
    hooks.mark([row.rowKey], false);
  }
}

/** Deletes the ticked rows one after another in tick order, stopping at the first failure. */
export async function deleteSelectedRows(
  deps: EditingDeps,
  tabId: string,
  rows: readonly RowToDelete[],
  hooks: DeleteHooks,
): Promise<void> {
  const target = targetOf(deps.tab(tabId));
  if (!target || rows.length === 0) return;
  deps.setApplyError(tabId, null);
  if (rows.some((r) => !r.key)) {
    deps.setApplyError(tabId, NO_KEY_DELETE_SELECTED);
    return;
  }
  const all = rows.map((r) => r.rowKey);
  hooks.mark(all, true);
  try {
    for (const row of rows) {
      await deps.delete_row(target.connectionId, target.database, target.table, row.key as JsonObject);
      hooks.untick(row.rowKey);
      deps.setEditState(tabId, removeRowEdits(editStateOf(deps.tab(tabId)), row.rowKey));
    }
  } catch (e) {
    deps.setApplyError(tabId, `Delete failed: ${String(e)}`);
  }
  hooks.mark(all, false);
  await deps.refresh(tabId);
}
