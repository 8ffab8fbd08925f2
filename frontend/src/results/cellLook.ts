import type { JsonValue } from '../stores/types';
import { SHOWN_CELL_CHARS, cellTextPrefix, isAbsentMarker, meansNull } from './cellValues';

export interface CellLook {
  text: string;
  /** '' plain, 'dim' dim italics, 'amber' an edit that writes a value. */
  className: '' | 'dim' | 'amber';
  title: string;
}

/**
 * The start of a cell's text as the grid draws it. A cut one ends in an
 * ellipsis of its own: a column wider than the prefix would otherwise end it
 * in a plain character, as if the value ended there.
 */
function shown(text: string): { text: string; title: string } {
  if (text.length <= SHOWN_CELL_CHARS) return { text, title: text };
  const cut = `${text.slice(0, SHOWN_CELL_CHARS)}…`;
  return { text: cut, title: cut };
}

/**
 * What a grid cell shows of its result value and its pending edit, if any:
 * a bounded prefix of the text, never the whole of a large value.
 */
export function cellLook(value: JsonValue | undefined, pending: string | undefined): CellLook {
  if (pending !== undefined) {
    // The edit's own text; dim when it will write NULL.
    const was = value === null || value === undefined ? 'NULL' : shown(cellTextPrefix(value, SHOWN_CELL_CHARS + 1)).title;
    const edit = shown(pending);
    return { text: edit.text, className: meansNull(pending) ? 'dim' : 'amber', title: `Edited: ${edit.title}  (was: ${was})` };
  }
  if (value !== null && value !== undefined && isAbsentMarker(value)) {
    return { text: '—', className: 'dim', title: 'Field absent in this document' };
  }
  if (value === null || value === undefined) return { text: 'NULL', className: 'dim', title: 'NULL' };
  const text = shown(cellTextPrefix(value, SHOWN_CELL_CHARS + 1));
  return { text: text.text, className: '', title: text.title };
}
