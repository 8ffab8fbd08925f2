import { useConnectionStore } from '../stores/connectionStore';
import type { SavedQuery } from '../stores/savedQueryStore';
import { useSchemaStore } from '../stores/schemaStore';
import { useTabStore } from '../stores/tabStore';
import { openPlan } from './savedQueryGroups';

/**
 * Opens a saved query into a tab, connecting its profile first when needed.
 * A missing profile or a failed connect ends it quietly: the connection
 * store keeps the failure.
 */
export async function openSavedQuery(query: SavedQuery, setConnecting: (on: boolean) => void): Promise<void> {
  const connections = useConnectionStore.getState();
  if (!connections.activeIds.includes(query.connectionId)) {
    const profile = connections.saved.find((p) => p.id === query.connectionId);
    if (!profile) return;
    setConnecting(true);
    try {
      await connections.connect(profile);
    } catch {
      setConnecting(false);
      return;
    }
    await useSchemaStore.getState().loadDatabases(profile.id);
    setConnecting(false);
  }

  const tabs = useTabStore.getState();
  const plan = openPlan(query, tabs.tabs, tabs.activeTabId);
  if (plan.kind === 'activate') {
    tabs.setActiveTab(plan.tabId);
    return;
  }
  let target = plan.kind === 'fill' ? plan.tabId : null;
  if (target === null) {
    const profileDatabase = useConnectionStore.getState().activeConfigs[query.connectionId]?.database;
    tabs.addTab(query.connectionId, query.name, query.database ?? profileDatabase);
    target = useTabStore.getState().activeTabId;
  }
  if (target === null) return;
  tabs.updateQuery(target, query.query);
  tabs.setTabSavedQueryId(target, query.id);
}
