import type { editor } from 'monaco-editor';
import { useEffect } from 'react';

/** As desktop text fields do: the cursor stops blinking after this long without input. */
export const CURSOR_REST_MS = 10_000;

type RestingEditor = Pick<
  editor.IStandaloneCodeEditor,
  'updateOptions' | 'onDidFocusEditorText' | 'onDidChangeCursorPosition' | 'onKeyDown' | 'onMouseDown'
>;

/**
 * Blinks the editor's cursor while the user works in it and holds it still
 * once they have left it alone: each blink is a repaint, which a window that
 * paints without a graphics processor pays for in full. Returns the undo.
 */
export function restCursorWhenIdle(ed: RestingEditor, restMs = CURSOR_REST_MS): () => void {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let resting = false;
  const wake = () => {
    if (resting) ed.updateOptions({ cursorBlinking: 'blink' });
    resting = false;
    clearTimeout(timer);
    timer = setTimeout(() => {
      resting = true;
      ed.updateOptions({ cursorBlinking: 'solid' });
    }, restMs);
  };
  const events = [
    ed.onDidFocusEditorText(wake),
    ed.onDidChangeCursorPosition(wake),
    ed.onKeyDown(wake),
    ed.onMouseDown(wake),
  ];
  wake();
  return () => {
    clearTimeout(timer);
    for (const e of events) e.dispose();
  };
}

export function useCursorRest(ed: editor.IStandaloneCodeEditor | null): void {
  useEffect(() => (ed ? restCursorWhenIdle(ed) : undefined), [ed]);
}
