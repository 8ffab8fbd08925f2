import { describe, expect, it } from 'vitest';
import { queueAdd, queueDrop, queueModify, queueRename, removeAdd, runQueue, undoDrop, type ColumnChange } from './columnQueue';

describe('the column change queue', () => {
  it('keeps the order of making; a replaced rename or type change moves to the end', () => {
    let q: ColumnChange[] = [];
    q = queueRename(q, 'c', 'd');
    q = queueDrop(q, 'a');
    q = queueModify(q, 'b', ' INT ', false, '');
    q = queueRename(q, 'c', ' e ');
    q = queueModify(q, 'b', 'TEXT', true, 'x');
    expect(q).toEqual([
      { type: 'drop', name: 'a' },
      { type: 'rename', oldName: 'c', newName: 'e' },
      { type: 'modify', name: 'b', dataType: 'TEXT', nullable: true, defaultValue: 'x' },
    ]);
  });

  it.each<[string, (q: ColumnChange[]) => ColumnChange[]]>([
    ['a rename to the same name after trimming', (q) => queueRename(q, 'a', 'a ')],
    ['a rename to blanks', (q) => queueRename(q, 'a', '  ')],
    ['an add of a blank name', (q) => queueAdd(q, '   ', 'INT', true, '')],
    ['a type change to blanks', (q) => queueModify(q, 'a', ' ', true, '')],
  ])('%s changes nothing', (_name, step) => {
    const q: ColumnChange[] = [{ type: 'rename', oldName: 'a', newName: 'z' }];
    expect(step(q)).toBe(q);
  });

  it('two adds of one name are both queued and one cross removes both; Undo removes every drop', () => {
    let q = queueAdd(queueAdd([], 'n', 'INT', true, ''), ' n ', 'TEXT', false, '0');
    q = queueDrop(queueDrop(q, 'a'), 'a');
    expect(q).toHaveLength(4);
    expect(undoDrop(removeAdd(q, 'n'), 'a')).toEqual([]);
  });
});

describe('running the queue', () => {
  const q: ColumnChange[] = [
    { type: 'drop', name: 'a' },
    { type: 'rename', oldName: 'b', newName: 'a' },
    { type: 'add', name: 'c', dataType: 'INT', nullable: true, defaultValue: '' },
  ];

  it('stops at the first failure with the changes run so far taken out of the queue', async () => {
    const sent: string[] = [];
    let left = q;
    const out = await runQueue(
      q,
      async (c) => {
        sent.push(c.type);
        if (c.type === 'rename') throw 'Database error: locked';
      },
      (l) => (left = l),
    );
    expect(out.error).toBe('Database error: locked');
    expect(sent).toEqual(['drop', 'rename']);
    // The retry starts at the rename: the drop of a is not sent again.
    expect(left).toEqual(q.slice(1));
    const again: string[] = [];
    expect((await runQueue(left, async (c) => void again.push(c.type), (l) => (left = l))).error).toBeNull();
    expect(again).toEqual(['rename', 'add']);
    expect(left).toEqual([]);
  });
});
