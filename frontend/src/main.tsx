import { loader } from '@monaco-editor/react';
import * as monaco from 'monaco-editor';
import EditorWorker from 'monaco-editor/esm/vs/editor/editor.worker?worker';
import JsonWorker from 'monaco-editor/esm/vs/language/json/json.worker?worker';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { installDragRegions } from './bridge/dragRegion';
import { App } from './shell/App';
import * as commands from './stores/commands';
import { useConnectionStore } from './stores/connectionStore';
import { useSchemaStore } from './stores/schemaStore';
import { useTabStore } from './stores/tabStore';
import './stores/themeStore';
import './styles/index.css';
import './styles/connections.css';

self.MonacoEnvironment = {
  getWorker(_workerId: string, label: string) {
    return label === 'json' ? new JsonWorker({ name: label }) : new EditorWorker({ name: label });
  },
};

// The editor ships with the page; it is never fetched from elsewhere.
loader.config({ monaco });
void loader.init();

installDragRegions();

// Lets end-to-end tests and diagnostics reach the stores from the page.
Object.assign(window, {
  __quenfeldbStores: { commands, connection: useConnectionStore, schema: useSchemaStore, tabs: useTabStore },
});

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}
