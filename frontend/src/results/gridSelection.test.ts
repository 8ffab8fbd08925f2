import { describe, expect, it } from 'vitest';
import {
  EMPTY_SELECTION,
  ctrlPress,
  isSelected,
  moveFocus,
  selectColumn,
  selectRow,
  selectedCells,
  selectionCount,
  shiftPress,
  single,
  type Selection,
} from './gridSelection';

const box = (r0: number, c0: number, r1: number, c1: number, extra: string[] = []): Selection => ({
  anchor: { r: r0, c: c0 },
  focus: { r: r1, c: c1 },
  extra: new Set(extra),
});

const cells = (sel: Selection) => selectedCells(sel).map(({ r, c }) => `${r}:${c}`);

describe('presses', () => {
  it('Shift without an anchor acts as a plain press; with one it moves the focus', () => {
    expect(shiftPress(EMPTY_SELECTION, { r: 2, c: 1 })).toEqual(single({ r: 2, c: 1 }));
    expect(cells(shiftPress(single({ r: 0, c: 0 }), { r: 1, c: 1 }))).toEqual(['0:0', '0:1', '1:0', '1:1']);
  });

  it.each<[string, Selection, [number, number], string[], boolean]>([
    // name, before, pressed cell, cells after, has a rectangle after
    ['on the only selected cell keeps it as the new anchor', single({ r: 0, c: 0 }), [0, 0], ['0:0'], true],
    ['inside a rectangle splits it into extra cells', box(0, 0, 0, 2), [0, 1], ['0:1', '0:0', '0:2'], true],
    ['on an extra cell removes it and keeps the rectangle', box(0, 0, 0, 0, ['2:2']), [2, 2], ['0:0'], false],
    ['elsewhere adds the cell', single({ r: 0, c: 0 }), [3, 1], ['3:1', '0:0'], true],
  ])('Ctrl %s', (_n, before, [r, c], after, rect) => {
    const next = ctrlPress(before, { r, c });
    expect(cells(next)).toEqual(after);
    expect(next.anchor !== null).toBe(rect);
    expect(isSelected(next, r, c)).toBe(after.includes(`${r}:${c}`));
  });

  it('row and column presses select whole lines; a column of no rows selects nothing', () => {
    expect(cells(selectRow(EMPTY_SELECTION, 1, 2, false))).toEqual(['1:0', '1:1', '1:2']);
    expect(cells(selectColumn(EMPTY_SELECTION, 1, 2, false) as Selection)).toEqual(['0:1', '1:1', '2:1']);
    expect(selectColumn(EMPTY_SELECTION, 1, -1, false)).toBeNull();
  });
});

describe('arrow keys', () => {
  it.each<[string, Selection, number, number, boolean, string[]]>([
    ['move a single cell', single({ r: 1, c: 1 }), 1, 0, false, ['2:1']],
    ['stay at the last row', single({ r: 2, c: 1 }), 1, 0, false, ['2:1']],
    ['stay at the first column', single({ r: 0, c: 0 }), 0, -1, false, ['0:0']],
    ['grow the rectangle with Shift', single({ r: 0, c: 0 }), 0, 1, true, ['0:0', '0:1']],
    ['drop extra cells without Shift', box(0, 0, 0, 0, ['2:2']), 0, 1, false, ['0:1']],
  ])('%s', (_n, sel, dr, dc, shift, after) => {
    expect(cells(moveFocus(sel, dr, dc, shift, 3, 3))).toEqual(after);
  });
});

it('counts the rectangle and the extra cells', () => {
  expect(selectionCount(box(0, 0, 1, 2, ['5:5']))).toBe(7);
  expect(selectionCount(EMPTY_SELECTION)).toBe(0);
});
