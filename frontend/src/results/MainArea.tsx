import { HomeScreen } from '../shell/HomeScreen';
import { TabBar } from '../shell/TabBar';
import { useActiveIds } from '../stores/hooks/useActiveIds';
import { useActiveTab } from '../stores/hooks/useActiveTab';
import { useTabs } from '../stores/hooks/useTabs';
import '../styles/results.css';
import { QueryLayout } from './QueryLayout';
import { TableLayout } from './TableLayout';

export function MainArea() {
  const activeIds = useActiveIds();
  const tabs = useTabs();
  const tab = useActiveTab();

  if (activeIds.length === 0 || tabs.length === 0) {
    return (
      <main className="main-area home-place">
        <HomeScreen />
      </main>
    );
  }
  return (
    <main className="main-area">
      <TabBar />
      {tab?.mode === 'table' ? <TableLayout tab={tab} /> : tab ? <QueryLayout tab={tab} /> : <div className="main-content" />}
    </main>
  );
}
