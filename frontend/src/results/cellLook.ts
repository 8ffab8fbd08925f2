import type { JsonValue } from '../stores/types';
import { cellText, isAbsentMarker, meansNull } from './cellValues';

export interface CellLook {
  text: string;
  /** '' plain, 'dim' dim italics, 'amber' an edit that writes a value. */
  className: '' | 'dim' | 'amber';
  title: string;
}

/** What a grid cell shows of its result value and its pending edit, if any. */
export function cellLook(value: JsonValue | undefined, pending: string | undefined): CellLook {
  if (pending !== undefined) {
    // The edit's own text; dim when it will write NULL.
    const was = value === null || value === undefined ? 'NULL' : cellText(value);
    return { text: pending, className: meansNull(pending) ? 'dim' : 'amber', title: `Edited: ${pending}  (was: ${was})` };
  }
  if (value !== null && value !== undefined && isAbsentMarker(value)) {
    return { text: '—', className: 'dim', title: 'Field absent in this document' };
  }
  if (value === null || value === undefined) return { text: 'NULL', className: 'dim', title: 'NULL' };
  const text = cellText(value);
  return { text, className: '', title: text };
}
