// What the column editor shows of its queue: marks per column, the footer's
// count, the type choices and the words for one change.

import { COLUMN_TYPES, type ColumnChange } from './columnQueue';

export interface QueueMarks {
  drops: Set<string>;
  renames: Map<string, string>;
  adds: Extract<ColumnChange, { type: 'add' }>[];
}

export function queueMarks(queue: readonly ColumnChange[]): QueueMarks {
  const marks: QueueMarks = { drops: new Set(), renames: new Map(), adds: [] };
  for (const c of queue) {
    if (c.type === 'drop') marks.drops.add(c.name);
    else if (c.type === 'rename') marks.renames.set(c.oldName, c.newName);
    else if (c.type === 'add') marks.adds.push(c);
  }
  return marks;
}

/** The names of the result's columns that a change already run has touched. */
export const touchedColumns = (applied: readonly ColumnChange[]) =>
  new Set(applied.flatMap((c) => (c.type === 'add' ? [] : [c.type === 'rename' ? c.oldName : c.name])));

export const pendingText = (count: number) =>
  count === 0 ? 'No changes' : `${count} pending change${count === 1 ? '' : 's'}`;

export interface TypeOption {
  value: string;
  label: string;
}

/** The drop-down's entries: the list, led by the text itself when the list lacks it. */
export function typeOptions(text: string): TypeOption[] {
  const listed = COLUMN_TYPES.map((t) => ({ value: t, label: t }));
  if ((COLUMN_TYPES as readonly string[]).includes(text)) return listed;
  return [{ value: text, label: text === '' ? '' : `${text} (custom)` }, ...listed];
}

export function describeChange(c: ColumnChange): string {
  switch (c.type) {
    case 'add':
      return `Add column ${c.name} ${c.dataType}`;
    case 'drop':
      return `Drop column ${c.name}`;
    case 'rename':
      return `Rename ${c.oldName} to ${c.newName}`;
    case 'modify':
      return `Modify ${c.name} to ${c.dataType}`;
  }
}
