import EditorWorker from 'monaco-editor/esm/vs/editor/editor.worker?worker';
import JsonWorker from 'monaco-editor/esm/vs/language/json/json.worker?worker';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installDragRegions } from './bridge/dragRegion';
import { App } from './shell/App';
import { startCalmMotion } from './shell/calmMotion';
import { installPageTooltips } from './shell/pageTooltips';
import { watchClosedResults } from './stores/closedResults';
import { watchDroppedValues } from './stores/settledRenders';
import * as commands from './stores/commands';
import { useConnectionStore } from './stores/connectionStore';
import { useSavedQueryStore } from './stores/savedQueryStore';
import { useSchemaStore } from './stores/schemaStore';
import { useTabStore } from './stores/tabStore';
import './stores/themeStore';
import './styles/index.css';
import './styles/connections.css';
import './styles/editor.css';
import './styles/savedQueries.css';

// The editor's workers start from the embedded files; the editor itself loads when first shown.
self.MonacoEnvironment = {
  getWorker(_workerId: string, label: string) {
    return label === 'json' ? new JsonWorker({ name: label }) : new EditorWorker({ name: label });
  },
};

installDragRegions();
watchClosedResults(useTabStore);
watchDroppedValues(useTabStore);
if (window.__QDB_IPC__?.paintsInSoftware) startCalmMotion();
if (window.__QDB_IPC__) installPageTooltips();

// Lets end-to-end tests and diagnostics reach the stores from the page.
Object.assign(window, {
  __quenfeldbStores: {
    commands,
    connection: useConnectionStore,
    schema: useSchemaStore,
    tabs: useTabStore,
    savedQueries: useSavedQueryStore,
  },
});

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
