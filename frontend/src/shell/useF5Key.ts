import { useEffect } from 'react';
import { useTabStore } from '../stores/tabStore';
import { currentSelectionText } from './currentQueryEditor';

/** F5 never reloads the page: it reloads a table tab or runs the query tab's selection or text. */
export function useF5Key(): void {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key !== 'F5') return;
      event.preventDefault();
      const store = useTabStore.getState();
      const tab = store.tabs.find((t) => t.id === store.activeTabId);
      if (!tab) return;
      if (tab.mode === 'table') {
        void store.refreshTableTab(tab.id);
        return;
      }
      const selection = currentSelectionText();
      if (selection.trim() !== '') void store.executeQueryWithText(tab.id, selection);
      else void store.executeQuery(tab.id);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);
}
