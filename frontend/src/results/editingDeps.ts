import * as commands from '../stores/commands';
import { useTabStore } from '../stores/tabStore';
import type { EditingDeps } from './applyChanges';

/** The editing model's road to the back end and to the tab store. */
export const editingDeps: EditingDeps = {
  update_row: (c, d, t, key, data) => commands.update_row(c, d, t, key, data),
  insert_row: (c, d, t, data) => commands.insert_row(c, d, t, data),
  delete_row: (c, d, t, key) => commands.delete_row(c, d, t, key),
  tab: (id) => useTabStore.getState().tabs.find((t) => t.id === id),
  setEditState: (id, s) => useTabStore.getState().setTabPendingEditState(id, s.edits, s.originals),
  setInserts: (id, list) => useTabStore.getState().setTabPendingInserts(id, list),
  setApplyError: (id, text) => useTabStore.getState().setTabApplyError(id, text),
  refresh: (id) => useTabStore.getState().refreshTableTab(id),
};
