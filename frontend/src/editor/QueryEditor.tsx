import Editor, { type OnMount } from '@monaco-editor/react';
import type * as Monaco from 'monaco-editor';
import { useEffect, useMemo, useRef, useState } from 'react';
import { currentQueryEditor } from '../shell/currentQueryEditor';
import { useActiveConfigs } from '../stores/hooks/useActiveConfigs';
import { useTabStore, type Tab } from '../stores/tabStore';
import { EDITOR_OPTIONS, EDITOR_THEME, PLACEHOLDERS, editorLanguage } from './editorSetup';
import { loadMonaco } from './monacoLoader';
import { RUNNING_KEY, queryEditorActions } from './queryEditorActions';
import { registerCompletionProviders } from './registerCompletionProviders';
import { cancelFromEditor, runFromEditor } from './runFromEditor';
import { useAltColumnSelection } from './useAltColumnSelection';
import { useCursorRest } from './useCursorRest';

function useMonaco(): typeof Monaco | null {
  const [monaco, setMonaco] = useState<typeof Monaco | null>(null);
  useEffect(() => {
    let live = true;
    loadMonaco().then(
      (m) => live && setMonaco(m),
      (e: unknown) => console.error('Failed to load the code editor:', e),
    );
    return () => {
      live = false;
    };
  }, []);
  return monaco;
}

/** The code editor of one query tab; the text lives in the tab. */
export function QueryEditor({ tab }: { tab: Tab }) {
  const monaco = useMonaco();
  const activeConfigs = useActiveConfigs();
  const language = editorLanguage(activeConfigs[tab.connectionId]?.driver);
  const [instance, setInstance] = useState<Monaco.editor.IStandaloneCodeEditor | null>(null);
  const running = useRef<Monaco.editor.IContextKey<boolean> | null>(null);
  const options = useMemo(() => ({ ...EDITOR_OPTIONS, placeholder: PLACEHOLDERS[language] }), [language]);

  useEffect(() => {
    running.current?.set(tab.isExecuting);
  }, [tab.isExecuting, instance]);
  useEffect(
    () => () => {
      if (instance && currentQueryEditor.current === instance) currentQueryEditor.current = null;
    },
    [instance],
  );
  useAltColumnSelection(instance);
  useCursorRest(instance);

  if (!monaco) return <div className="query-editor-loading">Loading...</div>;

  const onMount: OnMount = (ed, m) => {
    currentQueryEditor.current = ed;
    registerCompletionProviders(m);
    const runningKey = ed.createContextKey(RUNNING_KEY, tab.isExecuting);
    running.current = runningKey;
    for (const action of queryEditorActions(m, () => runFromEditor(ed), cancelFromEditor)) ed.addAction(action);
    setInstance(ed);
    ed.focus();
  };

  return (
    <div className="query-editor">
      <Editor
        theme={EDITOR_THEME}
        language={language}
        value={tab.query}
        onChange={(text) => useTabStore.getState().updateQuery(tab.id, text ?? '')}
        options={options}
        onMount={onMount}
        loading="Loading..."
      />
    </div>
  );
}
