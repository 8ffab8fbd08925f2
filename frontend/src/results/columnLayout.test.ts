import { describe, expect, it } from 'vitest';
import type { ColumnInfo, JsonValue } from '../stores/types';
import { dragWidth, fitWidth, layoutWidths } from './columnLayout';

const column = (name: string, dataType: string, isPrimaryKey = false): ColumnInfo => ({
  name,
  dataType,
  isNullable: true,
  isPrimaryKey,
});

describe('column widths', () => {
  it.each<[string, ColumnInfo, JsonValue[], number]>([
    ['the longest text of ten characters at 12 px', column('a', 'int'), ['0123456789', null], 10 * 7.44 + 28],
    ['never below 80', column('a', 'b'), ['x'], 80],
    ['never above 500', column('a', 'b'), ['x'.repeat(400)], 500],
    ['a primary key widens the header estimate', column('identifier', 'integer', true), [1], (10 + 7 + 5 + 3) * 7.44 + 28],
    ['null counts four, an absent field nothing', column('a', 'b'), [null, { $undefined: true }], 80],
  ])('fit to content: %s', (_n, col, values, width) => {
    expect(fitWidth(col, 0, values.map((v) => [v]), 12)).toBeCloseTo(width, 6);
  });

  it('a drag stops at 60 px', () => {
    expect(dragWidth(150, -500)).toBe(60);
    expect(dragWidth(150, 25)).toBe(175);
  });

  it('the spare width goes to the last shown column', () => {
    expect(layoutWidths(['a', 'b'], { a: 100 }, 76, 1000)).toEqual({ widths: [100, 824], total: 1000 });
    expect(layoutWidths(['a', 'b'], { a: 600, b: 600 }, 76, 1000)).toEqual({ widths: [600, 600], total: 1276 });
  });
});
