import { useTabStore } from '../stores/tabStore';
import type { Tab } from '../stores/tabStore';
import type { FilterCondition } from '../stores/types';
import { FilterBar } from './FilterBar';

/** The filter bar of a table tab, while it is open and the result has columns. */
export function FilterBarSlot({ tab }: { tab: Tab }) {
  const columns = tab.result?.columns ?? [];
  if (tab.mode !== 'table' || !tab.filterBarOpen || columns.length === 0) return null;
  const store = useTabStore.getState;
  const apply = (list: FilterCondition[]) => {
    store().setTabFilters(tab.id, list);
    void store().refreshTableTab(tab.id);
  };
  return (
    <FilterBar
      columns={columns}
      rows={tab.filterRows ?? []}
      onChange={(rows) => store().setTabFilterRows(tab.id, rows)}
      onApply={apply}
      onClear={() => apply([])}
    />
  );
}
