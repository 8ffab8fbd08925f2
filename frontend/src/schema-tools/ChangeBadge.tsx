import type { EditableColumn } from './alter';
import { rowState } from './structureRows';

const TEXTS = { dropped: 'DROP', new: 'NEW', modified: 'MOD' } as const;

export function ChangeBadge({ row }: { row: EditableColumn }) {
  const state = rowState(row);
  if (state === 'unchanged') return null;
  return <span className={`change-badge ${state}`}>{TEXTS[state]}</span>;
}
