// The grid's selection: a rectangle between an anchor and a focus cell plus
// single extra cells. Rows are visible row positions, columns the column's
// index in the result (hidden columns included).

export interface CellAt {
  r: number;
  c: number;
}

export interface Selection {
  anchor: CellAt | null;
  focus: CellAt | null;
  /** Extra cells as "row:column". */
  extra: ReadonlySet<string>;
}

const NO_EXTRA: ReadonlySet<string> = new Set();

export const EMPTY_SELECTION: Selection = { anchor: null, focus: null, extra: NO_EXTRA };

export const cellId = (r: number, c: number) => `${r}:${c}`;

export function parseCellId(id: string): CellAt {
  const colon = id.indexOf(':');
  return { r: Number(id.slice(0, colon)), c: Number(id.slice(colon + 1)) };
}

export interface Rect {
  r0: number;
  r1: number;
  c0: number;
  c1: number;
}

export function rectOf(sel: Selection): Rect | null {
  if (!sel.anchor || !sel.focus) return null;
  return {
    r0: Math.min(sel.anchor.r, sel.focus.r),
    r1: Math.max(sel.anchor.r, sel.focus.r),
    c0: Math.min(sel.anchor.c, sel.focus.c),
    c1: Math.max(sel.anchor.c, sel.focus.c),
  };
}

const inRect = (rect: Rect | null, r: number, c: number) =>
  rect !== null && r >= rect.r0 && r <= rect.r1 && c >= rect.c0 && c <= rect.c1;

export function isSelected(sel: Selection, r: number, c: number): boolean {
  return inRect(rectOf(sel), r, c) || (sel.extra.size > 0 && sel.extra.has(cellId(r, c)));
}

export function hasSelection(sel: Selection): boolean {
  return sel.anchor !== null || sel.extra.size > 0;
}

export function selectionCount(sel: Selection): number {
  const rect = rectOf(sel);
  const inside = rect ? (rect.r1 - rect.r0 + 1) * (rect.c1 - rect.c0 + 1) : 0;
  return inside + sel.extra.size;
}

function rectIds(rect: Rect | null): string[] {
  const ids: string[] = [];
  if (!rect) return ids;
  for (let r = rect.r0; r <= rect.r1; r++) for (let c = rect.c0; c <= rect.c1; c++) ids.push(cellId(r, c));
  return ids;
}

/** The selected cells: the rectangle row by row, then the extra cells, each once. */
export function selectedCells(sel: Selection): CellAt[] {
  const seen = new Set<string>();
  const out: CellAt[] = [];
  for (const id of [...rectIds(rectOf(sel)), ...sel.extra]) {
    if (seen.has(id)) continue;
    seen.add(id);
    out.push(parseCellId(id));
  }
  return out;
}

export const single = (cell: CellAt): Selection => ({ anchor: cell, focus: cell, extra: NO_EXTRA });

/** A press with Shift: the focus moves when there is an anchor, else it acts as a plain press. */
export function shiftPress(sel: Selection, cell: CellAt): Selection {
  return sel.anchor ? { ...sel, focus: cell } : single(cell);
}

/** A press with Ctrl or Cmd: toggles the cell, keeping what else was selected as extra cells. */
export function ctrlPress(sel: Selection, cell: CellAt): Selection {
  const rect = rectOf(sel);
  const id = cellId(cell.r, cell.c);
  const extra = new Set(sel.extra);
  if (inRect(rect, cell.r, cell.c)) {
    for (const other of rectIds(rect)) if (other !== id) extra.add(other);
    extra.delete(id);
    return { anchor: cell, focus: cell, extra };
  }
  if (extra.has(id)) {
    extra.delete(id);
    for (const other of rectIds(rect)) extra.add(other);
    return { anchor: null, focus: null, extra };
  }
  for (const other of rectIds(rect)) extra.add(other);
  return { anchor: cell, focus: cell, extra };
}

export function selectRow(sel: Selection, r: number, lastCol: number, shift: boolean): Selection {
  if (shift && sel.anchor) return { ...sel, focus: { r, c: lastCol } };
  return { anchor: { r, c: 0 }, focus: { r, c: lastCol }, extra: NO_EXTRA };
}

export function selectColumn(sel: Selection, c: number, lastRow: number, shift: boolean): Selection | null {
  if (lastRow < 0) return null;
  if (shift && sel.anchor) return { ...sel, focus: { r: lastRow, c } };
  return { anchor: { r: 0, c }, focus: { r: lastRow, c }, extra: NO_EXTRA };
}

export function selectAll(rowCount: number, colCount: number): Selection | null {
  if (rowCount === 0 || colCount === 0) return null;
  return { anchor: { r: 0, c: 0 }, focus: { r: rowCount - 1, c: colCount - 1 }, extra: NO_EXTRA };
}

/** An arrow key: the focus moves one step within the grid; without Shift the anchor follows. */
export function moveFocus(
  sel: Selection,
  dr: number,
  dc: number,
  shift: boolean,
  rowCount: number,
  colCount: number,
): Selection {
  if (!sel.focus) return sel;
  const focus = {
    r: Math.max(0, Math.min(rowCount - 1, sel.focus.r + dr)),
    c: Math.max(0, Math.min(colCount - 1, sel.focus.c + dc)),
  };
  return shift ? { ...sel, focus } : single(focus);
}

/** The smallest box holding every selected cell. */
export function boundingBox(sel: Selection): Rect | null {
  const cells = selectedCells(sel);
  if (cells.length === 0) return null;
  let r0 = Infinity;
  let r1 = -Infinity;
  let c0 = Infinity;
  let c1 = -Infinity;
  for (const { r, c } of cells) {
    r0 = Math.min(r0, r);
    r1 = Math.max(r1, r);
    c0 = Math.min(c0, c);
    c1 = Math.max(c1, c);
  }
  return { r0, r1, c0, c1 };
}
