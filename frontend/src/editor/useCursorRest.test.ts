import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CURSOR_REST_MS, restCursorWhenIdle } from './useCursorRest';

function fakeEditor() {
  const listeners: Record<string, () => void> = {};
  const on = (name: string) => (fn: () => void) => {
    listeners[name] = fn;
    return { dispose: () => delete listeners[name] };
  };
  const blinking: string[] = [];
  const ed = {
    updateOptions: (o: { cursorBlinking?: string }) => void blinking.push(o.cursorBlinking!),
    onDidFocusEditorText: on('focus'),
    onDidChangeCursorPosition: on('cursor'),
    onKeyDown: on('key'),
    onMouseDown: on('mouse'),
  };
  return { ed: ed as unknown as Parameters<typeof restCursorWhenIdle>[0], listeners, blinking };
}

describe('the editor cursor at rest', () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  it.each(['focus', 'cursor', 'key', 'mouse'])('holds still after the rest and blinks again on %s', (event) => {
    const { ed, listeners, blinking } = fakeEditor();
    restCursorWhenIdle(ed);
    vi.advanceTimersByTime(CURSOR_REST_MS - 1);
    expect(blinking).toEqual([]);
    vi.advanceTimersByTime(1);
    expect(blinking).toEqual(['solid']);
    listeners[event]!();
    expect(blinking).toEqual(['solid', 'blink']);
    // Work in the editor keeps it blinking: each input starts the rest anew.
    vi.advanceTimersByTime(CURSOR_REST_MS - 1);
    listeners[event]!();
    vi.advanceTimersByTime(CURSOR_REST_MS - 1);
    expect(blinking).toEqual(['solid', 'blink']);
    vi.advanceTimersByTime(1);
    expect(blinking).toEqual(['solid', 'blink', 'solid']);
  });

  it('stops and lets go of the editor when undone', () => {
    const { ed, listeners, blinking } = fakeEditor();
    const undo = restCursorWhenIdle(ed);
    undo();
    vi.advanceTimersByTime(2 * CURSOR_REST_MS);
    expect(blinking).toEqual([]);
    expect(Object.keys(listeners)).toEqual([]);
  });
});
