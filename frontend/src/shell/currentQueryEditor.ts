import type { editor } from 'monaco-editor';

/** The mounted query editor, filled and cleared by the editor itself. */
export const currentQueryEditor: { current: editor.IStandaloneCodeEditor | null } = { current: null };

/** The text of the mounted editor's selection, or the empty text. */
export function currentSelectionText(): string {
  const ed = currentQueryEditor.current;
  const selection = ed?.getSelection();
  const model = ed?.getModel();
  if (!selection || !model) return '';
  return model.getValueInRange(selection);
}
