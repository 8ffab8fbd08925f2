import { Code, Table2, X } from 'lucide-react';
import type { Tab } from '../stores/tabStore';
import { useTabStore } from '../stores/tabStore';

interface Props {
  id: string;
  title: string;
  mode: Tab['mode'];
  executing: boolean;
  active: boolean;
  /** The open connection's name; undefined when its connection is closed. */
  connectionName: string | undefined;
  onContextMenu(x: number, y: number): void;
}

export function TabItem({ id, title, mode, executing, active, connectionName, onContextMenu }: Props) {
  const store = useTabStore.getState;
  return (
    <div
      role="tab"
      aria-selected={active}
      data-tab-id={id}
      className={`tab-item${active ? ' active' : ''}`}
      onClick={() => store().setActiveTab(id)}
      onMouseDown={(e) => {
        if (e.button !== 1) return;
        e.preventDefault();
        store().removeTab(id);
      }}
      onContextMenu={(e) => {
        e.preventDefault();
        onContextMenu(e.clientX, e.clientY);
      }}
    >
      {mode === 'table' ? (
        <Table2 size={14} className="tab-icon tab-icon-table" />
      ) : (
        <Code size={14} className="tab-icon tab-icon-query" />
      )}
      <span className="tab-title">{title}</span>
      {!active && connectionName !== undefined && <span className="tab-connection">{connectionName}</span>}
      {executing && <span className="tab-running" />}
      <button
        type="button"
        className="tab-close"
        aria-label="Close tab"
        onClick={(e) => {
          e.stopPropagation();
          store().removeTab(id);
        }}
      >
        <X size={12} />
      </button>
    </div>
  );
}
