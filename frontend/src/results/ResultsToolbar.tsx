import { Braces, Filter, Plus, RefreshCw, Table2 } from 'lucide-react';
import { useActiveTab } from '../stores/hooks/useActiveTab';
import { useTabStore, type Tab } from '../stores/tabStore';
import { ColumnsButton } from './ColumnsButton';
import { ExportMenu } from './ExportMenu';
import { FontSizeControl } from './FontSizeControl';
import { Pager } from './Pager';
import { QuickFilterBox } from './QuickFilterBox';
import { newFilterRow, rowsFromConditions } from './filters';

const numberFormat = new Intl.NumberFormat();

function toggleFilterBar(tab: Tab) {
  const store = useTabStore.getState();
  if (!tab.filterBarOpen && (tab.filterRows ?? []).length === 0) {
    const applied = tab.filters ?? [];
    store.setTabFilterRows(
      tab.id,
      applied.length > 0 ? rowsFromConditions(applied) : [newFilterRow(tab.result?.columns ?? [])],
    );
  }
  store.setTabFilterBarOpen(tab.id, !tab.filterBarOpen);
}

export function ResultsToolbar() {
  const tab = useActiveTab();
  if (!tab?.result) return null;
  const { result } = tab;
  const store = useTabStore.getState;
  const isTable = tab.mode === 'table';
  const viewMode = tab.viewMode ?? 'table';
  const applied = (tab.filters ?? []).length;
  const filterLit = tab.filterBarOpen === true || applied > 0;
  const time = Number(result.executionTimeMs);
  const affected = Number(result.affectedRows);

  return (
    <div className="results-toolbar">
      {isTable && (
        <>
          <button type="button" className="toolbar-button" title="Insert new row (Ctrl+I)" onClick={() => store().requestInsertRow()}>
            <Plus size={13} />
            <span>Insert</span>
          </button>
          {/* Keyed by tab: the editor's queue belongs to the tab it was opened for. */}
          <ColumnsButton key={tab.id} tab={tab} />
          <button
            type="button"
            className={filterLit ? 'toolbar-button lit' : 'toolbar-button'}
            title="Filter rows"
            onClick={() => toggleFilterBar(tab)}
          >
            <Filter size={13} />
            <span>Filter</span>
            {applied > 0 && <span className="filter-badge">{applied}</span>}
          </button>
          <button
            type="button"
            className="toolbar-icon-button"
            title="Refresh (F5)"
            aria-label="Refresh"
            onClick={() => void store().refreshTableTab(tab.id)}
          >
            <RefreshCw size={13} />
          </button>
          <div className="toolbar-divider" />
        </>
      )}
      <div className="view-switch">
        <button
          type="button"
          className={viewMode === 'table' ? 'view-button active' : 'view-button'}
          title="Table view"
          aria-label="Table view"
          onClick={() => store().setTabViewMode(tab.id, 'table')}
        >
          <Table2 size={13} />
        </button>
        <button
          type="button"
          className={viewMode === 'document' ? 'view-button active' : 'view-button'}
          title="Document view"
          aria-label="Document view"
          onClick={() => store().setTabViewMode(tab.id, 'document')}
        >
          <Braces size={13} />
        </button>
      </div>
      <div className="toolbar-divider" />
      <div className="toolbar-counts">
        <span className="count-rows">{numberFormat.format(result.rows.length)} rows</span>
        {time > 0 && <span className="count-time">{String(result.executionTimeMs)}ms</span>}
        {affected > 0 && <span className="count-affected">{String(result.affectedRows)} affected</span>}
      </div>
      <QuickFilterBox tabId={tab.id} text={tab.filter ?? ''} />
      <ExportMenu result={result} />
      <div className="toolbar-spacer" />
      <FontSizeControl />
      {isTable && <Pager tab={tab} />}
    </div>
  );
}
