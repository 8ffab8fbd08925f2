import { ChevronLeft, ChevronRight } from 'lucide-react';
import { PAGE_SIZE, useTabStore, type Tab } from '../stores/tabStore';

/** Previous page, the page number, next page; a full page is all that enables "Next page". */
export function Pager({ tab }: { tab: Tab }) {
  if (!tab.result) return null;
  const go = (step: (page: number) => number) => {
    // The tab's page is read at the click, as loadTablePage sets it at once.
    const current = useTabStore.getState().tabs.find((t) => t.id === tab.id);
    if (current) void useTabStore.getState().loadTablePage(tab.id, step(current.page));
  };
  return (
    <div className="pager">
      <button
        type="button"
        className="pager-button"
        title="Previous page"
        aria-label="Previous page"
        disabled={tab.page <= 0}
        onClick={() => go((p: number) => p - 1)}
      >
        <ChevronLeft size={14} />
      </button>
      <span className="pager-page">{tab.page + 1}</span>
      <button
        type="button"
        className="pager-button"
        title="Next page"
        aria-label="Next page"
        disabled={tab.result.rows.length !== PAGE_SIZE}
        onClick={() => go((p: number) => p + 1)}
      >
        <ChevronRight size={14} />
      </button>
    </div>
  );
}
