import { describe, expect, it } from 'vitest';
import { RUNNING_KEY, queryEditorActions } from './queryEditorActions';

const keys = { KeyMod: { CtrlCmd: 2048 }, KeyCode: { Enter: 3, F5: 63, Escape: 9 } } as unknown as Parameters<
  typeof queryEditorActions
>[0];

describe('queryEditorActions', () => {
  const calls: string[] = [];
  const actions = queryEditorActions(
    keys,
    () => calls.push('run'),
    () => calls.push('cancel'),
  );

  it('lists every command in the palette whether or not the tab runs', () => {
    expect(actions.map((a) => a.label)).toEqual(['Run Query', 'Run Query (F5)', 'Cancel Query']);
    // Monaco's command palette leaves out an action whose precondition does not hold.
    for (const action of actions) expect(action.precondition).toBeUndefined();
  });

  it('binds Escape to Cancel Query only while the tab runs', () => {
    const cancel = actions.find((a) => a.id === 'cancel-query');
    expect(cancel?.keybindings).toEqual([9]);
    expect(cancel?.keybindingContext).toBe(RUNNING_KEY);
    expect(actions.filter((a) => a.keybindingContext !== undefined).map((a) => a.id)).toEqual(['cancel-query']);
  });

  it('runs the given commands', () => {
    for (const action of actions) void action.run(undefined as never);
    expect(calls).toEqual(['run', 'run', 'cancel']);
  });
});
