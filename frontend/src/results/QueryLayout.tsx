import { useRef, useState } from 'react';
import { QueryPane } from '../editor/QueryPane';
import { useEditorHeightPct } from '../stores/hooks/useEditorHeightPct';
import { useResultsCollapsed } from '../stores/hooks/useResultsCollapsed';
import type { Tab } from '../stores/tabStore';
import { ResultsContent } from './ResultsContent';
import { ResultsToolbar } from './ResultsToolbar';
import { SplitSeparator } from './SplitSeparator';

/** A query tab: the editor pane above, the separator and the results pane below. */
export function QueryLayout({ tab }: { tab: Tab }) {
  const container = useRef<HTMLDivElement>(null);
  const pct = useEditorHeightPct();
  const collapsed = useResultsCollapsed();
  const [dragging, setDragging] = useState(false);
  const paneClass = dragging ? 'split-pane no-pointer' : 'split-pane';
  return (
    <div className="query-split" ref={container}>
      <div className={`${paneClass} editor-pane`} style={{ height: collapsed ? '100%' : `${pct}%` }}>
        <QueryPane tab={tab} />
      </div>
      {!collapsed && (
        <>
          <SplitSeparator container={container} onDragging={setDragging} />
          <div className={`${paneClass} results-pane`}>
            <ResultsToolbar />
            <ResultsContent tab={tab} loadingLabel="Executing query..." emptyLabel="Run a query to see results (Ctrl+Enter)" />
          </div>
        </>
      )}
    </div>
  );
}
