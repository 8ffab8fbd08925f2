import type { Tab } from '../stores/tabStore';
import { DataGrid } from './DataGrid';
import { EmptyState } from './EmptyState';
import { LoadingState } from './LoadingState';

interface Props {
  tab: Tab;
  loadingLabel: string;
  emptyLabel: string;
}

/**
 * The content region of a tab's results. While a tab that holds a result loads
 * or shows an error, its grid stays mounted under the loading state or the error,
 * so its column widths and scroll position survive a refresh.
 */
export function ResultsContent({ tab, loadingLabel, emptyLabel }: Props) {
  const cover = tab.isExecuting ? (
    <LoadingState label={loadingLabel} />
  ) : tab.error !== null ? (
    <pre className="results-error">{tab.error}</pre>
  ) : null;
  if (!tab.result) {
    return <div className="results-content">{cover ?? <EmptyState message={emptyLabel} />}</div>;
  }
  return (
    <div className="results-content">
      <div className={cover ? 'results-grid-slot covered' : 'results-grid-slot'}>
        <DataGrid result={tab.result} />
      </div>
      {cover && <div className="results-cover">{cover}</div>}
    </div>
  );
}
