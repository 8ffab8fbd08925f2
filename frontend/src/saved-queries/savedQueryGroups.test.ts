import { describe, expect, it } from 'vitest';
import type { SavedQuery } from '../stores/savedQueryStore';
import type { Tab } from '../stores/tabStore';
import { groupSavedQueries, openPlan } from './savedQueryGroups';

const q = (id: string, connectionId: string, name: string, query = 'SELECT 1'): SavedQuery => ({
  name, query, connectionId, driver: 'sqlite', id, createdAt: 0, updatedAt: 0,
});

// Newest first, as the store keeps them.
const saved = [
  q('1', 'b', 'Orders by day', 'SELECT day FROM orders'),
  q('2', 'a', 'users', 'SELECT * FROM Users'),
  q('3', 'b', 'Totals', 'select sum(total) from ORDERS'),
  q('4', 'c', 'misc'),
];

describe('groupSavedQueries', () => {
  it.each([
    ['', [['b', '1', '3'], ['a', '2'], ['c', '4']]],
    ['ORDERS', [['b', '1', '3']]],
    ['users', [['a', '2']]],
    ['SELECT 1', [['c', '4']]],
    ['Tot', [['b', '3']]],
    ['nothing like it', []],
  ])('filter %j', (filter, expected) => {
    expect(groupSavedQueries(saved, filter).map((g) => [g.connectionId, ...g.queries.map((x) => x.id)])).toEqual(
      expected,
    );
  });
});

const tab = (id: string, extra: Partial<Tab> = {}): Tab => ({
  id, connectionId: 'a', title: id, mode: 'query', viewMode: 'table', query: '', result: null,
  isExecuting: false, error: null, page: 0, ...extra,
});

describe('openPlan', () => {
  const query = q('2', 'a', 'users');
  it.each<[string, Tab[], string | null, ReturnType<typeof openPlan>]>([
    [
      'a tab already linked wins over the empty active one',
      [tab('t1'), tab('t2', { savedQueryId: '2', query: 'edited' })],
      't1',
      { kind: 'activate', tabId: 't2' },
    ],
    [
      'an empty unlinked active tab of the connection is filled',
      [tab('t1', { query: '  \n' })],
      't1',
      { kind: 'fill', tabId: 't1' },
    ],
    ['an active tab with text', [tab('t1', { query: 'SELECT 2' })], 't1', { kind: 'new' }],
    ['an active tab linked to another query', [tab('t1', { savedQueryId: '9' })], 't1', { kind: 'new' }],
    ['an active tab of another connection', [tab('t1', { connectionId: 'b' })], 't1', { kind: 'new' }],
    ['an active table tab', [tab('t1', { mode: 'table' })], 't1', { kind: 'new' }],
    ['no active tab', [tab('t1')], null, { kind: 'new' }],
  ])('%s', (_, tabs, active, plan) => {
    expect(openPlan(query, tabs, active)).toEqual(plan);
  });
});
