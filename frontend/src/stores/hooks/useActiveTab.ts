import { useTabStore, type TabState } from '../tabStore';

const selectActiveTab = (s: TabState) => s.tabs.find((t) => t.id === s.activeTabId);

export const useActiveTab = () => useTabStore(selectActiveTab);
