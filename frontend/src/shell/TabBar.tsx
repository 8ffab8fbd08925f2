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
      {tabs.map((tab) => (
        <TabItem
          key={tab.id}
          tab={tab}
          active={tab.id === activeTabId}
          connectionName={activeConfigs[tab.connectionId]?.name}
          onContextMenu={(x, y) => setMenu({ tabId: tab.id, x, y })}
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
      {menu && <TabContextMenu at={menu} tabs={tabs} onClose={() => setMenu(null)} />}
    </div>
  );
}
