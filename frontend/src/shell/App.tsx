import { useEffect } from 'react';
import { MainArea } from '../results/MainArea';
import { useConnectionStore } from '../stores/connectionStore';
import { useHydrated } from '../stores/hooks/useHydrated';
import { Sidebar } from '../tree/Sidebar';
import { LoadingView } from './LoadingView';
import { NoticeBanner } from './NoticeBanner';
import { TitleBar } from './TitleBar';
import { useF5Key } from './useF5Key';

// The update check, saved-queries panel and status bar take their places here as they arrive.
export function App() {
  const hydrated = useHydrated();

  useEffect(() => {
    void useConnectionStore.getState().hydrate();
  }, []);
  useF5Key();

  if (!hydrated) return <LoadingView />;
  return (
    <div className="app-frame">
      <TitleBar />
      <NoticeBanner />
      <div className="app-body">
        <Sidebar />
        <MainArea />
      </div>
    </div>
  );
}
