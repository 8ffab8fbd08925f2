import { PanelBottomClose, PanelBottomOpen, Play, Square } from 'lucide-react';
import { useActiveConfigs } from '../stores/hooks/useActiveConfigs';
import { useResultsCollapsed } from '../stores/hooks/useResultsCollapsed';
import { useSavedQueries } from '../stores/hooks/useSavedQueries';
import { useLayoutStore } from '../stores/layoutStore';
import { useTabStore, type Tab } from '../stores/tabStore';
import { DatabasePicker } from './DatabasePicker';
import { SaveArea } from './SaveArea';

/** The row above the query editor of the active tab. */
export function QueryToolbar({ tab }: { tab: Tab }) {
  const saved = useSavedQueries();
  const activeConfigs = useActiveConfigs();
  const collapsed = useResultsCollapsed();
  const store = useTabStore.getState;

  const linked = saved.find((q) => q.id === tab.savedQueryId);
  const modified = linked !== undefined && tab.query !== linked.query;
  const profile = activeConfigs[tab.connectionId];
  const PanelIcon = collapsed ? PanelBottomOpen : PanelBottomClose;

  return (
    <div className="query-toolbar">
      {tab.isExecuting ? (
        <button
          type="button"
          className="run-button cancel"
          title="Cancelar query (Esc)"
          onClick={() => store().cancelQuery(tab.id)}
        >
          <Square size={10} fill="currentColor" />
          Cancelar
        </button>
      ) : (
        <button
          type="button"
          className="run-button"
          disabled={tab.query.trim() === '' || tab.connectionId === ''}
          onClick={() => void store().executeQuery(tab.id)}
        >
          <Play size={10} fill="currentColor" />
          Run
        </button>
      )}
      <span className="key-hint">{tab.isExecuting ? 'Esc' : 'Ctrl+Enter'}</span>
      <span className="toolbar-divider" />
      <SaveArea key={tab.id} tab={tab} />
      <DatabasePicker tab={tab} />
      <span className="toolbar-info">
        {linked && (
          <span className="linked-name" title={linked.name}>
            {linked.name}
          </span>
        )}
        {modified && <span className="modified-mark">*</span>}
        {profile && <span className="profile-name">{profile.name}</span>}
      </span>
      <button
        type="button"
        className={`results-toggle${collapsed ? ' collapsed' : ''}`}
        title={collapsed ? 'Show results panel' : 'Hide results panel'}
        onClick={() => useLayoutStore.getState().toggleResultsCollapsed()}
      >
        <PanelIcon size={14} />
      </button>
    </div>
  );
}
