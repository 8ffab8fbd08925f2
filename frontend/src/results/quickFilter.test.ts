import { LosslessNumber } from 'lossless-json';
import { describe, expect, it } from 'vitest';
import { readResultAnswer } from '../bridge/resultText';
import type { JsonValue, RowList } from '../stores/types';
import { cellText } from './cellValues';
import { matchingPositions, prepareQuickFilter } from './quickFilter';

// The rule itself, read afresh: what every answer must equal.
const naive = (rows: readonly JsonValue[][], filter: string) =>
  rows.flatMap((row, i) => (row.some((v) => cellText(v).toLowerCase().includes(filter.toLowerCase())) ? [i] : []));

/** A row list that counts how often its rows are read. */
function counted(rows: JsonValue[][]): RowList & { reads: number } {
  const list = {
    reads: 0,
    length: rows.length,
    at: (i: number) => rows.at(i),
    slice(start?: number, end?: number) {
      list.reads++;
      return rows.slice(start, end);
    },
    *[Symbol.iterator]() {
      list.reads++;
      yield* rows;
    },
  };
  return list;
}

const long = `${'Ab'.repeat(40_000)}END`;
const fixture: JsonValue[][] = [
  [1, 'Ada Lovelace', null],
  [2, 'BOB', { note: 'Ada', n: [1, 2] }],
  [3, long, true],
  [new LosslessNumber('12345678901234567890'), 'ab cd', { $undefined: true }],
  [5, '', 'line\nbreak'],
];

describe('matchingPositions', () => {
  it('answers every keystroke as the rule does, forward, back and afresh', () => {
    const rows = counted(fixture);
    // Typing, backspacing, a new word, texts of one cell's end and the next's start, a big number.
    const typed = ['a', 'ad', 'ada', 'ada ', 'ada l', 'ada', 'ad', 'a', '', 'B', 'bo', 'ab', 'abab', 'baend', 'END',
      'nd', '"ada"', '{"note"', 'lovelace2', 'ab cd', '1234567890123456789', 'true', 'ru', 'xyz', 'ine'];
    for (const filter of typed) expect([...matchingPositions(rows, filter)], filter).toEqual(naive(fixture, filter));
    // The rows were read once, for the first keystroke.
    expect(rows.reads).toBe(1);
  });

  it('never matches across two cells, and a filter with a line feed still matches within one', () => {
    expect([...matchingPositions(fixture, 'lace\n')]).toEqual([]);
    expect([...matchingPositions(fixture, 'e\nb')]).toEqual([4]);
  });

  it('reads a page held as its answer text, and keeps to the page it is given', () => {
    const answer = JSON.stringify({ columns: [], rows: [[1, 'x'.repeat(2_000_000) + 'Tail'], [2, 'tail']], affectedRows: 0, executionTimeMs: 0 });
    const page = readResultAnswer([new TextEncoder().encode(answer)]) as { rows: RowList };
    expect([...matchingPositions(page.rows, 'XTAIL')]).toEqual([0]);
    expect([...matchingPositions(page.rows, 'tail')]).toEqual([0, 1]);
    // Another page answers from its own rows, and the first page again from its own.
    expect([...matchingPositions(fixture, 'tail')]).toEqual([]);
    expect([...matchingPositions(page.rows, 'xtail')]).toEqual([0]);
  });
});

describe('prepareQuickFilter', () => {
  it('makes the texts between turns, and the first keystroke reads no row again', async () => {
    const rows = counted(fixture);
    prepareQuickFilter(rows);
    expect(rows.reads).toBe(0);
    await new Promise((resolve) => setTimeout(resolve, 50));
    const made = rows.reads;
    expect(made).toBeGreaterThan(0);
    expect([...matchingPositions(rows, 'ada')]).toEqual(naive(fixture, 'ada'));
    expect(rows.reads).toBe(made);
  });
});
