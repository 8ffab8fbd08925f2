import { useEffect } from 'react';
import { MainArea } from '../results/MainArea';
import { SavedQueriesPanel } from '../saved-queries/SavedQueriesPanel';
import { useConnectionStore } from '../stores/connectionStore';
import { useHydrated } from '../stores/hooks/useHydrated';
import { useSavedQueryStore } from '../stores/savedQueryStore';
import { Sidebar } from '../tree/Sidebar';
import { LoadingView } from './LoadingView';
import { NoticeBanner } from './NoticeBanner';
import { StatusBar } from './StatusBar';
import { TextPromptDialog } from './TextPromptDialog';
import { TitleBar } from './TitleBar';
import { UpdatePrompt } from './UpdatePrompt';
import { useF5Key } from './useF5Key';

// The update check takes its place first in the frame as it arrives.
export function App() {
  const hydrated = useHydrated();

  useEffect(() => {
    void useConnectionStore.getState().hydrate();
    void useSavedQueryStore.getState().hydrate();
  }, []);
  useF5Key();

  if (!hydrated) return <LoadingView />;
  return (
    <div className="app-frame">
      <UpdatePrompt />
      <TitleBar />
      <NoticeBanner />
      <div className="app-body">
        <Sidebar />
        <MainArea />
        <SavedQueriesPanel />
      </div>
      <StatusBar />
      <TextPromptDialog />
    </div>
  );
}
