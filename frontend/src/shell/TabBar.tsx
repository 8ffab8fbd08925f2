import { Plus } from 'lucide-react';
import { useState } from 'react';
import { useActiveConfigs } from '../stores/hooks/useActiveConfigs';
import { useActiveTabId } from '../stores/hooks/useActiveTabId';
import { useFocusedId } from '../stores/hooks/useFocusedId';
import { useTabs } from '../stores/hooks/useTabs';
import { useTabStore } from '../stores/tabStore';
import { TabContextMenu, type TabMenuAt } from './TabContextMenu';
import { TabItem } from './TabItem';

export function TabBar() {
  const tabs = useTabs();
  const activeTabId = useActiveTabId();
  const focusedId = useFocusedId();
  const activeConfigs = useActiveConfigs();
  const [menu, setMenu] = useState<TabMenuAt | null>(null);

  const newTab = () => {
    if (focusedId === null) return;
    const config = activeConfigs[focusedId];
    useTabStore.getState().addTab(focusedId, undefined, config?.database);
  };

  return (
    <div className="tab-bar" role="tablist">
      {/* The items get the tab's texts, never the tab: React keeps the props of
          a render before the last, and a closed tab's result would live on in them. */}
      {tabs.map(({ id, title, mode, isExecuting, connectionId }) => (
        <TabItem
          key={id}
          id={id}
          title={title}
          mode={mode}
          executing={isExecuting}
          active={id === activeTabId}
          connectionName={activeConfigs[connectionId]?.name}
          onContextMenu={(x, y) => setMenu({ tabId: id, x, y })}
        />
      ))}
      <button
        type="button"
        className="tab-bar-new"
        title="New Query Tab"
        aria-label="New Query Tab"
        disabled={focusedId === null}
        onClick={newTab}
      >
        <Plus size={14} />
      </button>
      {menu && <TabContextMenu at={menu} tabIds={tabs.map((t) => t.id)} onClose={() => setMenu(null)} />}
    </div>
  );
}
