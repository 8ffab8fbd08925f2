// The explorer's list: filtered by name or text, grouped by connection.

import type { SavedQuery } from '../stores/savedQueryStore';
import type { Tab } from '../stores/tabStore';

export interface SavedQueryGroup {
  connectionId: string;
  queries: SavedQuery[];
}

/** Groups in the order of their first query; a filter keeps queries whose name or text holds it, ignoring case. */
export function groupSavedQueries(saved: readonly SavedQuery[], filter: string): SavedQueryGroup[] {
  const needle = filter.toLowerCase();
  const kept =
    needle === ''
      ? saved
      : saved.filter((q) => q.name.toLowerCase().includes(needle) || q.query.toLowerCase().includes(needle));
  const groups = new Map<string, SavedQuery[]>();
  for (const q of kept) {
    const list = groups.get(q.connectionId);
    if (list) list.push(q);
    else groups.set(q.connectionId, [q]);
  }
  return [...groups].map(([connectionId, queries]) => ({ connectionId, queries }));
}

export type OpenPlan = { kind: 'activate'; tabId: string } | { kind: 'fill'; tabId: string } | { kind: 'new' };

/** Where an opened saved query goes once its connection is open. */
export function openPlan(query: SavedQuery, tabs: readonly Tab[], activeTabId: string | null): OpenPlan {
  const linked = tabs.find((t) => t.savedQueryId === query.id);
  if (linked) return { kind: 'activate', tabId: linked.id };
  const active = tabs.find((t) => t.id === activeTabId);
  if (
    active &&
    active.mode === 'query' &&
    active.connectionId === query.connectionId &&
    active.savedQueryId === undefined &&
    active.query.trim() === ''
  ) {
    return { kind: 'fill', tabId: active.id };
  }
  return { kind: 'new' };
}
