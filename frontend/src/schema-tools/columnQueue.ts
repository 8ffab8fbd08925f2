// The queue of column changes of the column editor, and its run: one back-end
// command per change, strictly in order, stopping at the first failure.

export type ColumnChange =
  | { type: 'add'; name: string; dataType: string; nullable: boolean; defaultValue: string }
  | { type: 'drop'; name: string }
  | { type: 'rename'; oldName: string; newName: string }
  | { type: 'modify'; name: string; dataType: string; nullable: boolean; defaultValue: string };

export const COLUMN_TYPES = [
  'INT',
  'BIGINT',
  'VARCHAR(255)',
  'TEXT',
  'BOOLEAN',
  'DATE',
  'DATETIME',
  'TIMESTAMP',
  'DECIMAL(10,2)',
  'FLOAT',
  'DOUBLE',
  'JSON',
  'BLOB',
] as const;

export function queueAdd(queue: ColumnChange[], name: string, dataType: string, nullable: boolean, defaultValue: string) {
  const trimmed = name.trim();
  return trimmed === '' ? queue : [...queue, { type: 'add' as const, name: trimmed, dataType, nullable, defaultValue }];
}

export const queueDrop = (queue: ColumnChange[], name: string): ColumnChange[] => [...queue, { type: 'drop', name }];

export const undoDrop = (queue: ColumnChange[], name: string) =>
  queue.filter((c) => !(c.type === 'drop' && c.name === name));

export const removeAdd = (queue: ColumnChange[], name: string) =>
  queue.filter((c) => !(c.type === 'add' && c.name === name));

/** A new rename replaces the column's earlier one at the end; a blank or unchanged name changes nothing. */
export function queueRename(queue: ColumnChange[], oldName: string, text: string): ColumnChange[] {
  const newName = text.trim();
  if (newName === '' || newName === oldName) return queue;
  return [...queue.filter((c) => !(c.type === 'rename' && c.oldName === oldName)), { type: 'rename', oldName, newName }];
}

export function queueModify(
  queue: ColumnChange[],
  name: string,
  dataType: string,
  nullable: boolean,
  defaultValue: string,
): ColumnChange[] {
  const type = dataType.trim();
  if (type === '') return queue;
  return [
    ...queue.filter((c) => !(c.type === 'modify' && c.name === name)),
    { type: 'modify', name, dataType: type, nullable, defaultValue },
  ];
}

/**
 * Runs the changes in order. Each change leaves the queue once it has run, so
 * that a retry after a failure does not send again the ones already done (a
 * second "drop a; rename b to a" would drop the former b).
 */
export async function runQueue(
  queue: ColumnChange[],
  run: (change: ColumnChange) => Promise<unknown>,
  onLeft: (left: ColumnChange[]) => void,
): Promise<{ error: string | null }> {
  for (let i = 0; i < queue.length; i++) {
    try {
      await run(queue[i] as ColumnChange);
    } catch (e) {
      return { error: e instanceof Error ? e.message : String(e) };
    }
    onLeft(queue.slice(i + 1));
  }
  return { error: null };
}
