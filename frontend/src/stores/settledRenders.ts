// React keeps each component's previous props and state (its other fiber)
// until the component renders again. After the tabs let go of large values (a
// discarded or written edit, a page read again, a closed tab), the views that
// showed them would hold the last state before that for as long as nothing
// renders them: megabytes of edited texts and rows, for good on an idle page.
// So once a tab lets go of them, every tab is set once more as a copy of
// itself: each view of the tabs renders again, and no render left holds them.

import type { Tab } from './tabStore';

type Store = {
  setState(change: (state: { tabs: Tab[] }) => { tabs: Tab[] }): void;
  subscribe(listener: (state: { tabs: Tab[] }, previous: { tabs: Tab[] }) => void): () => void;
};

/** Whether a tab of `before` is gone from `after`, or holds another result, pending edits or new rows there. */
export function dropsHeldValues(before: readonly Tab[], after: readonly Tab[]): boolean {
  if (before === after) return false;
  const now = new Map(after.map((t) => [t.id, t]));
  return before.some((old) => {
    const tab = now.get(old.id);
    if (!tab) return true;
    return (
      tab.result !== old.result ||
      tab.pendingEdits !== old.pendingEdits ||
      tab.pendingEditOriginals !== old.pendingEditOriginals ||
      tab.pendingInserts !== old.pendingInserts
    );
  });
}

/** Watches the tab store: once its tabs drop values, sets them again in a later task, after React drew the drop. */
export function watchDroppedValues(store: Store, later: (run: () => void) => void = (run) => setTimeout(run, 0)): () => void {
  let waiting = false;
  return store.subscribe((state, previous) => {
    if (waiting || !dropsHeldValues(previous.tabs, state.tabs)) return;
    waiting = true;
    later(() => {
      waiting = false;
      store.setState((s) => ({ tabs: s.tabs.map((t) => ({ ...t })) }));
    });
  });
}
