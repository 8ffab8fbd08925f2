import { describe, expect, it } from 'vitest';
import { create } from 'zustand';
import { dropsHeldValues, watchDroppedValues } from './settledRenders';
import type { Tab } from './tabStore';
import type { QueryResult } from './types';

const result = { columns: [], rows: [], affectedRows: 0, executionTimeMs: 0 } as unknown as QueryResult;
const tab = (id: string, more: Partial<Tab> = {}) => ({ id, result, ...more }) as unknown as Tab;

describe('dropsHeldValues', () => {
  const a = tab('a', { pendingEdits: { k: 'text' }, pendingEditOriginals: { k: 'was' }, pendingInserts: [] });
  const b = tab('b');
  it.each([
    ['the same tabs', [a, b], [a, b], false],
    ['a tab added', [a], [a, b], false],
    ['a tab changed elsewhere', [a], [{ ...a, title: 'other' }], false],
    ['a tab closed', [a, b], [b], true],
    ['edits discarded', [a], [{ ...a, pendingEdits: {}, pendingEditOriginals: {} }], true],
    ['new rows written', [a], [{ ...a, pendingInserts: [] }], true],
    ['a page read again', [a], [{ ...a, result: { ...result } }], true],
  ])('%s', (_name, before, after, drops) => {
    expect(dropsHeldValues(before, after)).toBe(drops);
  });
});

describe('watchDroppedValues', () => {
  it('sets every tab again once after a drop, as a copy of itself', () => {
    const store = create<{ tabs: Tab[] }>()(() => ({ tabs: [tab('a', { pendingEdits: { k: 'x' } }), tab('b')] }));
    const later: (() => void)[] = [];
    watchDroppedValues(store, (run) => later.push(run));
    store.setState({ tabs: store.getState().tabs.map((t) => ({ ...t, title: 'renamed' })) });
    expect(later).toHaveLength(0);
    const kept = store.getState().tabs;
    store.setState({ tabs: kept.map((t) => (t.id === 'a' ? { ...t, pendingEdits: {} } : t)) });
    store.setState({ tabs: store.getState().tabs.slice(0, 1) });
    expect(later).toHaveLength(1);
    const dropped = store.getState().tabs;
    later.shift()?.();
    const again = store.getState().tabs;
    expect(again).toEqual(dropped);
    expect(again[0]).not.toBe(dropped[0]);
    // The copy drops nothing, so nothing follows it.
    expect(later).toHaveLength(0);
  });
});
