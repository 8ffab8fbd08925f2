import type { Tab } from '../stores/tabStore';
import { FilterBarSlot } from './FilterBarSlot';
import { ResultsContent } from './ResultsContent';
import { ResultsToolbar } from './ResultsToolbar';

export function TableLayout({ tab }: { tab: Tab }) {
  return (
    <div className="table-layout">
      <ResultsToolbar />
      <FilterBarSlot tab={tab} />
      <ResultsContent tab={tab} loadingLabel="Loading..." emptyLabel="No data" />
    </div>
  );
}
