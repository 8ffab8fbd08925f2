import type { editor } from 'monaco-editor';
import { useEffect } from 'react';

/** Column selection while Alt is held in the editor; back to normal on release or when the editor loses focus. */
export function useAltColumnSelection(ed: editor.IStandaloneCodeEditor | null): void {
  useEffect(() => {
    const node = ed?.getDomNode();
    if (!ed || !node) return undefined;
    const set = (on: boolean) => ed.updateOptions({ columnSelection: on });
    const down = (e: KeyboardEvent) => {
      if (e.key === 'Alt') set(true);
    };
    const up = (e: KeyboardEvent) => {
      if (e.key === 'Alt') set(false);
    };
    // Capture: seen before the editor's own handlers.
    node.addEventListener('keydown', down, true);
    node.addEventListener('keyup', up, true);
    const blur = ed.onDidBlurEditorText(() => set(false));
    return () => {
      node.removeEventListener('keydown', down, true);
      node.removeEventListener('keyup', up, true);
      blur.dispose();
    };
  }, [ed]);
}
