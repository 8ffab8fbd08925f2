import { QueryPane } from '../editor/QueryPane';
import { TabBar } from '../shell/TabBar';
import { useActiveTab } from '../stores/hooks/useActiveTab';
import { useLayoutStore, type LayoutState } from '../stores/layoutStore';

const selectEditorHeightPct = (s: LayoutState) => s.editorHeightPct;
const selectResultsCollapsed = (s: LayoutState) => s.resultsCollapsed;

// The table layout, the results pane's content and the home screen fill their places as they arrive.
export function MainArea() {
  const tab = useActiveTab();
  const editorHeightPct = useLayoutStore(selectEditorHeightPct);
  const collapsed = useLayoutStore(selectResultsCollapsed);
  return (
    <main className="main-area">
      <TabBar />
      {tab?.mode === 'query' ? (
        <div className="query-split">
          <div className="editor-pane" style={{ height: collapsed ? '100%' : `${editorHeightPct}%` }}>
            <QueryPane tab={tab} />
          </div>
          {!collapsed && <div className="results-pane" />}
        </div>
      ) : (
        <div className="main-content" />
      )}
    </main>
  );
}
