// A closed tab's result is garbage at once, but the window's engine collects
// only as the page allocates: with nothing allocated after a close, the rows
// of a large page stay resident for minutes. Once tabs holding large results
// close, a few large buffers are made and dropped at once: their sizes count
// toward the engine's next collection, and their pages are never touched.

import { TextRows } from '../bridge/resultText';
import type { Tab } from './tabStore';

/** Closed results of this many bytes in all make the collector run. */
export const COLLECT_FROM = 8 << 20;
const BUFFER_BYTES = 64 << 20;
const BUFFERS = 12;
const FIRST_AFTER_MS = 500;
const APART_MS = 100;

/** The bytes of the large results held by the tabs of `before` that `after` no longer has. */
export function closedResultBytes(before: readonly Tab[], after: readonly Tab[]): number {
  if (after.length >= before.length && before.every((t, i) => after[i] === t)) return 0;
  const kept = new Set(after.map((t) => t.id));
  let bytes = 0;
  for (const tab of before) {
    const rows = tab.result?.rows;
    if (!kept.has(tab.id) && rows instanceof TextRows) bytes += rows.size;
  }
  return bytes;
}

let pending = false;

function nudgeCollector(): void {
  if (pending) return;
  pending = true;
  let made = 0;
  const next = () => {
    try {
      void new ArrayBuffer(BUFFER_BYTES);
    } catch {
      // No room for it: the engine is collecting already.
    }
    if (++made < BUFFERS) setTimeout(next, APART_MS);
    else pending = false;
  };
  setTimeout(next, FIRST_AFTER_MS);
}

/** Watches the tab store: tabs closing with large results make the collector run. */
export function watchClosedResults(store: {
  subscribe(listener: (state: { tabs: Tab[] }, previous: { tabs: Tab[] }) => void): () => void;
}): () => void {
  return store.subscribe((state, previous) => {
    if (state.tabs !== previous.tabs && closedResultBytes(previous.tabs, state.tabs) >= COLLECT_FROM) nudgeCollector();
  });
}
