// The value editor's text area for a large value. A text area lays out and
// edits its whole text at every change: several seconds for 3 MB in either
// host. The code editor holds the text as a piece table and draws only the
// lines in view, so a value of megabytes opens and takes keystrokes at once.

import type * as Monaco from 'monaco-editor';
import { useEffect, useRef, useState } from 'react';
import { EDITOR_THEME, TEXT_PASTE } from '../editor/editorSetup';
import { loadMonaco } from '../editor/monacoLoader';

/** From this many characters the value editor edits in the code editor. */
export const LARGE_VALUE_CHARS = 200_000;

export interface LargeValueHandle {
  /** Replaces the whole text (Format JSON, Minify). */
  replace(text: string): void;
}

interface Props {
  initial: string;
  wrap: boolean;
  readOnly: boolean;
  placeholder: string | undefined;
  onChange(text: string): void;
  onSave(): void;
  onClose(): void;
  handle: { current: LargeValueHandle | null };
}

// Everything that walks the whole text at each change (links, highlights,
// brackets, suggestions) is off: only what is drawn is looked at.
const OPTIONS: Monaco.editor.IStandaloneEditorConstructionOptions = {
  language: 'plaintext',
  theme: EDITOR_THEME,
  fontFamily: "'JetBrains Mono', 'Cascadia Code', 'Fira Code', 'Consolas', monospace",
  fontSize: 12.5,
  lineHeight: 20.6,
  tabSize: 2,
  padding: { top: 12 },
  lineNumbers: 'off',
  glyphMargin: false,
  folding: false,
  lineDecorationsWidth: 16,
  minimap: { enabled: false },
  scrollBeyondLastLine: false,
  automaticLayout: true,
  wrappingStrategy: 'simple',
  renderLineHighlight: 'none',
  renderWhitespace: 'none',
  occurrencesHighlight: 'off',
  selectionHighlight: false,
  matchBrackets: 'never',
  links: false,
  colorDecorators: false,
  quickSuggestions: false,
  suggestOnTriggerCharacters: false,
  wordBasedSuggestions: 'off',
  unicodeHighlight: { ambiguousCharacters: false, invisibleCharacters: false, nonBasicASCII: false },
  guides: { indentation: false },
  contextmenu: false,
  pasteAs: TEXT_PASTE,
  scrollbar: { verticalScrollbarSize: 8, horizontalScrollbarSize: 8 },
};

export function LargeValueArea({ initial, wrap, readOnly, placeholder, onChange, onSave, onClose, handle }: Props) {
  const host = useRef<HTMLDivElement>(null);
  const editor = useRef<Monaco.editor.IStandaloneCodeEditor | null>(null);
  const [failed, setFailed] = useState(false);
  // The latest callbacks, for the editor's own handlers made once.
  const calls = useRef({ onChange, onSave, onClose });
  calls.current = { onChange, onSave, onClose };

  useEffect(() => {
    let live = true;
    let made: Monaco.editor.IStandaloneCodeEditor | null = null;
    const actions: Monaco.IDisposable[] = [];
    loadMonaco().then(
      (monaco) => {
        if (!live || !host.current) return;
        made = monaco.editor.create(host.current, {
          ...OPTIONS,
          value: initial,
          wordWrap: wrap ? 'on' : 'off',
          readOnly,
          placeholder,
        });
        editor.current = made;
        made.onDidChangeModelContent(() => calls.current.onChange(made?.getValue() ?? ''));
        // Actions, not commands: a command stays registered for the whole page
        // after its editor is gone, and its handler's scope holds the value.
        actions.push(
          made.addAction({
            id: 'value-editor.save',
            label: 'Save',
            keybindings: [monaco.KeyMod.CtrlCmd | monaco.KeyCode.Enter],
            run: () => calls.current.onSave(),
          }),
          made.addAction({
            id: 'value-editor.close',
            label: 'Close',
            keybindings: [monaco.KeyCode.Escape],
            precondition: '!findWidgetVisible',
            run: () => calls.current.onClose(),
          }),
        );
        made.setPosition({ lineNumber: 1, column: 1 });
        made.setScrollTop(0);
        made.focus();
      },
      (e: unknown) => {
        console.error('Failed to load the code editor:', e);
        if (live) setFailed(true);
      },
    );
    handle.current = {
      replace: (text) => {
        const model = editor.current?.getModel();
        if (model) model.pushEditOperations([], [{ range: model.getFullModelRange(), text }], () => null);
      },
    };
    return () => {
      live = false;
      handle.current = null;
      const model = made?.getModel();
      for (const action of actions) action.dispose();
      made?.dispose();
      if (model && !model.isDisposed()) model.dispose();
      editor.current = null;
    };
    // Made once: the modal reads its value when it opens.
  }, []);

  useEffect(() => editor.current?.updateOptions({ wordWrap: wrap ? 'on' : 'off' }), [wrap]);

  return (
    <div
      className={readOnly ? 'value-editor-large readonly' : 'value-editor-large'}
      ref={host}
      // Like the text area, no key press reaches the page's own handlers.
      onKeyDown={(e) => e.stopPropagation()}
    >
      {failed && <span className="value-editor-large-note">The editor could not be loaded.</span>}
    </div>
  );
}
