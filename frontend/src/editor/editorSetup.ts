// What the query editor shows for a tab: its language, placeholder and fixed settings.

import type { editor } from 'monaco-editor';

export type EditorLanguage = 'sql' | 'json';

/** JSON for an open MongoDB connection; SQL for every other kind and for a closed connection. */
export function editorLanguage(openDriver: string | undefined): EditorLanguage {
  return openDriver === 'mongodb' ? 'json' : 'sql';
}

export const PLACEHOLDERS: Record<EditorLanguage, string> = {
  sql: 'SELECT * FROM my_table LIMIT 100;',
  json: '{"find": "collection", "filter": {}, "limit": 100}',
};

export const EDITOR_THEME = 'vs-dark';

// The editor's own paste handling reads the paste from the clipboard's list of
// types, which WebKitGTK leaves empty for a text offered only in X's text
// formats (as terminals and xclip offer it): it then pasted nothing. Off, the
// editor takes the paste's plain text, in every host.
export const TEXT_PASTE: NonNullable<editor.IEditorOptions['pasteAs']> = { enabled: false };

export const EDITOR_OPTIONS: editor.IStandaloneEditorConstructionOptions = {
  fontSize: 13,
  lineHeight: 20,
  padding: { top: 8 },
  minimap: { enabled: false },
  scrollBeyondLastLine: false,
  wordWrap: 'on',
  automaticLayout: true,
  tabSize: 2,
  renderLineHighlight: 'line',
  scrollbar: { verticalScrollbarSize: 8, horizontalScrollbarSize: 8 },
  suggestOnTriggerCharacters: true,
  quickSuggestions: true,
  multiCursorModifier: 'ctrlCmd',
  pasteAs: TEXT_PASTE,
};
