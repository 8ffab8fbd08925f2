import type * as Monaco from 'monaco-editor';

/** The editor's context key that is true while its tab runs. */
export const RUNNING_KEY = 'quenfeldbQueryRunning';

type Keys = Pick<typeof Monaco, 'KeyMod' | 'KeyCode'>;

/**
 * The query editor's own commands. All of them are listed in the command palette at any time
 * (Monaco leaves out an action whose precondition fails); Escape is bound to "Cancel Query" only
 * while the tab runs, so that it keeps its usual roles otherwise.
 */
export function queryEditorActions(m: Keys, run: () => void, cancel: () => void): Monaco.editor.IActionDescriptor[] {
  return [
    { id: 'run-query', label: 'Run Query', keybindings: [m.KeyMod.CtrlCmd | m.KeyCode.Enter], run },
    { id: 'run-query-f5', label: 'Run Query (F5)', keybindings: [m.KeyCode.F5], run },
    { id: 'cancel-query', label: 'Cancel Query', keybindings: [m.KeyCode.Escape], keybindingContext: RUNNING_KEY, run: cancel },
  ];
}
