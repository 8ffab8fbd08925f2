import { useTabStore, type TabState } from '../tabStore';

const selectActiveTabId = (s: TabState) => s.activeTabId;

export const useActiveTabId = () => useTabStore(selectActiveTabId);
