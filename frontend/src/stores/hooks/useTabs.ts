import { useTabStore, type TabState } from '../tabStore';

const selectTabs = (s: TabState) => s.tabs;

export const useTabs = () => useTabStore(selectTabs);
