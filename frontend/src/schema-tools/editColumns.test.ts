import { describe, expect, it } from 'vitest';
import { queueAdd, queueDrop, queueRename, type ColumnChange } from './columnQueue';
import { pendingText, queueMarks, touchedColumns, typeOptions } from './editColumns';

describe('what the column editor shows of its queue', () => {
  it('marks drops, the latest rename of each column and the adds in queue order', () => {
    let q: ColumnChange[] = queueDrop([], 'a');
    q = queueAdd(q, 'b', 'INT', true, '');
    q = queueRename(q, 'c', 'd');
    q = queueRename(q, 'c', 'e');
    const marks = queueMarks(q);
    expect([...marks.drops]).toEqual(['a']);
    expect([...marks.renames]).toEqual([['c', 'e']]);
    expect(marks.adds.map((c) => c.name)).toEqual(['b']);
    // An add names a new column, not one of the result's.
    expect([...touchedColumns(q)]).toEqual(['a', 'c']);
  });

  it.each([
    [0, 'No changes'],
    [1, '1 pending change'],
    [3, '3 pending changes'],
  ])('counts %i queued changes as "%s"', (count, text) => {
    expect(pendingText(count)).toBe(text);
  });

  it.each<[string, string | null]>([
    ['VARCHAR(255)', null],
    ['DECIMAL(10,2)', null],
    ['NUMERIC(10,2)', 'NUMERIC(10,2) (custom)'],
    ['varchar(255)', 'varchar(255) (custom)'],
    ['', ''],
  ])('the type list for "%s" leads with %j', (text, extra) => {
    const options = typeOptions(text);
    expect(options.length).toBe(extra === null ? 13 : 14);
    if (extra !== null) expect(options[0]).toEqual({ value: text, label: extra });
    expect(options.some((o) => o.value === text)).toBe(true);
  });
});
