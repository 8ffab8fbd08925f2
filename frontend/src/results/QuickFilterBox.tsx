import { Search, X } from 'lucide-react';
import { useTabStore } from '../stores/tabStore';
import { prepareQuickFilter } from './quickFilter';

export function QuickFilterBox({ tabId, text }: { tabId: string; text: string }) {
  const set = (value: string) => useTabStore.getState().setTabFilter(tabId, value);
  return (
    <div className="quick-filter">
      <Search size={12} className="quick-filter-icon" />
      <input
        className="quick-filter-input"
        placeholder="Filter rows…"
        value={text}
        spellCheck={false}
        onChange={(e) => set(e.target.value)}
        onFocus={() => {
          const rows = useTabStore.getState().tabs.find((t) => t.id === tabId)?.result?.rows;
          if (rows) prepareQuickFilter(rows);
        }}
      />
      {text !== '' && (
        <button
          type="button"
          className="quick-filter-clear"
          aria-label="Clear filter"
          // The box keeps the focus, and its width, so the cross stays under the pointer.
          onMouseDown={(e) => e.preventDefault()}
          onClick={() => set('')}
        >
          <X size={11} />
        </button>
      )}
    </div>
  );
}
