import { useTabStore, type Tab, type TabState } from '../tabStore';

const activeTab = (s: TabState) => s.tabs.find((t) => t.id === s.activeTabId);

/**
 * What `pick` reads of the active tab (undefined with none), for a component
 * that shows a few of its texts: React keeps a component's values of the
 * render before the last, so one that held the tab itself would keep a closed
 * tab's result alive. `pick` answers a text or number, not an object.
 */
export const useActiveTabField = <T extends string | number | boolean | null | undefined>(pick: (tab: Tab) => T) =>
  useTabStore((s) => {
    const tab = activeTab(s);
    return tab ? pick(tab) : undefined;
  });
