import { describe, expect, it } from 'vitest';
import type { ForeignKeyInfo } from '../stores/types';
import {
  cardHeight,
  cardNames,
  clampZoom,
  cutName,
  layoutErGrid,
  relationCountText,
  relationEnds,
  relationPath,
  type ErCard,
} from './erGeometry';

const fk = (tableName: string, columnName: string, referencedTable: string, referencedColumn: string): ForeignKeyInfo => ({
  tableName,
  columnName,
  referencedTable,
  referencedColumn,
});
const card = (name: string, x: number, y: number, columns: string[] = []): ErCard => ({ name, columns, x, y });

describe('ER layout', () => {
  it('puts nine cards in rows of 4, 4 and 1', () => {
    const names = Array.from({ length: 9 }, (_, i) => `t${i}`);
    const at = layoutErGrid(names);
    expect(at.get('t0')).toEqual({ x: 40, y: 40 });
    expect(at.get('t3')).toEqual({ x: 760, y: 40 });
    expect(at.get('t4')).toEqual({ x: 40, y: 260 });
    expect(at.get('t8')).toEqual({ x: 40, y: 480 });
  });

  it.each([
    [0, 56],
    [1, 56],
    [10, 236],
  ])('a card of %d columns is %d high', (columns, height) => {
    expect(cardHeight(columns)).toBe(height);
  });

  it('names the store\u2019s tables and the foreign keys\u2019 tables once, upper case first', () => {
    expect(cardNames(['b', 'a'], [fk('Z', 'x', 'a', 'id'), fk('c', 'y', 'b', 'id')])).toEqual(['Z', 'a', 'b', 'c']);
  });
});

describe('relation lines', () => {
  it.each<[string, ErCard, ErCard, ForeignKeyInfo, [number, number, number, number]]>([
    ['source left of target', card('a', 40, 40, ['id', 'b_id']), card('b', 280, 40, ['id']), fk('a', 'b_id', 'b', 'id'), [220, 98, 280, 78]],
    ['source right of target', card('a', 280, 40, ['b_id']), card('b', 40, 260, ['x', 'id']), fk('a', 'b_id', 'b', 'id'), [280, 78, 220, 318]],
    ['a column not among the card\u2019s: 42 below its top', card('a', 40, 40), card('b', 280, 40), fk('a', 'gone', 'b', 'id'), [220, 82, 280, 82]],
    ['overlapping cards', card('a', 40, 40, ['p']), card('b', 100, 260, ['id']), fk('a', 'p', 'b', 'id'), [220, 78, 100, 298]],
    ['a table referencing itself', card('t', 40, 40, ['id', 'parent']), card('t', 40, 40, ['id', 'parent']), fk('t', 'parent', 't', 'id'), [220, 98, 40, 78]],
  ])('%s', (_what, source, target, key, [sx, sy, ex, ey]) => {
    expect(relationEnds(source, target, key)).toEqual([
      { x: sx, y: sy },
      { x: ex, y: ey },
    ]);
  });

  it('curves with control points half the horizontal distance out, whichever way it runs', () => {
    expect(relationPath({ x: 220, y: 88 }, { x: 280, y: 78 })).toBe('M 220 88 C 250 88, 250 78, 280 78');
    expect(relationPath({ x: 220, y: 98 }, { x: 40, y: 78 })).toBe('M 220 98 C 310 98, -50 78, 40 78');
  });
});

describe('labels and zoom', () => {
  it('cuts names beyond 20 characters to 19 and an ellipsis', () => {
    expect(cutName('a'.repeat(20))).toBe('a'.repeat(20));
    expect(cutName('abcdefghijklmnopqrstuvwxy')).toBe('abcdefghijklmnopqrs\u2026');
  });

  it.each([
    [2.95 + 0.1, 3],
    [1 - 0.001 * 100, 0.9],
    [0.1, 0.2],
  ])('keeps %f within the range as %f', (zoom, kept) => {
    expect(clampZoom(zoom)).toBeCloseTo(kept, 10);
  });

  it('lands on whole steps after many of them', () => {
    let zoom = 1;
    for (let i = 0; i < 10; i++) zoom = clampZoom(zoom + 0.1);
    expect(zoom).toBe(2);
  });

  it('counts relationships', () => {
    expect(relationCountText(1)).toBe('1 relationship');
    expect(relationCountText(2)).toBe('2 relationships');
  });
});
