// The ER diagram's geometry in diagram units: card sizes, the grid layout and
// the curve of each relation.

import type { ForeignKeyInfo } from '../stores/types';

export const CARD_WIDTH = 180;
export const HEADER_HEIGHT = 28;
export const ROW_HEIGHT = 20;
const CARD_PADDING = 8;
const COLUMN_PITCH = CARD_WIDTH + 60;
const ROW_PITCH = 180 + 40;
const MARGIN = 40;
export const CARDS_PER_ROW = 4;
export const ZOOM_MIN = 0.2;
export const ZOOM_MAX = 3;

export interface ErCard {
  name: string;
  columns: string[];
  x: number;
  y: number;
}

export interface Point {
  x: number;
  y: number;
}

export const cardHeight = (columnCount: number) => HEADER_HEIGHT + ROW_HEIGHT * Math.max(1, columnCount) + CARD_PADDING;

export function layoutErGrid(names: readonly string[], perRow: number = CARDS_PER_ROW): Map<string, Point> {
  return new Map(
    names.map((name, i) => [name, { x: MARGIN + COLUMN_PITCH * (i % perRow), y: MARGIN + ROW_PITCH * Math.floor(i / perRow) }]),
  );
}

/** Plain character-code order, upper-case letters before lower-case ones. */
const byCode = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

/** The card names: the store's tables and every table a foreign key names, once each, in code order. */
export function cardNames(tables: readonly string[], keys: readonly ForeignKeyInfo[]): string[] {
  const names = new Set(tables);
  for (const k of keys) {
    names.add(k.tableName);
    names.add(k.referencedTable);
  }
  return [...names].sort(byCode);
}

/** Height of a column's line inside a card: its centre, or the header's middle row when it is not listed. */
const columnY = (card: ErCard, column: string) => {
  const index = card.columns.indexOf(column);
  return card.y + HEADER_HEIGHT + (index < 0 ? 14 : ROW_HEIGHT * index + 10);
};

export function relationEnds(source: ErCard, target: ErCard, key: ForeignKeyInfo): [Point, Point] {
  const sy = columnY(source, key.columnName);
  const ty = columnY(target, key.referencedColumn);
  if (source.x + CARD_WIDTH > target.x && target.x + CARD_WIDTH <= source.x) {
    return [
      { x: source.x, y: sy },
      { x: target.x + CARD_WIDTH, y: ty },
    ];
  }
  // Right of the source to left of the target, overlapping cards and a table referencing itself included.
  return [
    { x: source.x + CARD_WIDTH, y: sy },
    { x: target.x, y: ty },
  ];
}

export function relationPath(start: Point, end: Point): string {
  const d = Math.abs(end.x - start.x) / 2;
  return `M ${start.x} ${start.y} C ${start.x + d} ${start.y}, ${end.x - d} ${end.y}, ${end.x} ${end.y}`;
}

/** A name longer than 20 characters shows its first 19 and an ellipsis. */
export const cutName = (name: string) => (name.length > 20 ? `${name.slice(0, 19)}\u2026` : name);

/** Kept within range, and rounded so that ten steps of 0.1 from 1 make exactly 2. */
export const clampZoom = (zoom: number) => Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, Math.round(zoom * 1e6) / 1e6));

export const relationCountText = (count: number) => `${count} relationship${count === 1 ? '' : 's'}`;
