import { describe, expect, it } from 'vitest';
import { readResultAnswer } from '../bridge/resultText';
import { closedResultBytes } from './closedResults';
import type { Tab } from './tabStore';
import type { QueryResult } from './types';

const answer = (text: string, textRowsFrom: number) =>
  readResultAnswer([text], textRowsFrom) as unknown as QueryResult;
const body = JSON.stringify({ columns: [], rows: [['x'.repeat(100)], ['y']], affectedRows: 0, executionTimeMs: 1 });
const asText = answer(body, 0);
const parsed = answer(body, body.length + 1);
const tab = (id: string, result: QueryResult | null) => ({ id, result }) as unknown as Tab;

describe('closedResultBytes', () => {
  const large = tab('a', asText);
  const small = tab('b', parsed);
  const empty = tab('c', null);
  const other = tab('d', asText);
  it.each([
    ['a large result closed', [large, small], [small], body.length],
    ['two closed at once', [large, other, empty], [empty], 2 * body.length],
    ['only parsed results or none closed', [large, small, empty], [large], 0],
    ['nothing closed', [large, small], [large, small], 0],
    ['a tab added', [large], [large, small], 0],
    // A tab changed in place is the same tab: its old result is not counted.
    ['a large tab replaced by its next state', [large], [tab('a', parsed)], 0],
  ])('%s', (_name, before, after, bytes) => {
    expect(closedResultBytes(before, after)).toBe(bytes);
  });
});
