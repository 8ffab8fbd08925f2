import { describe, expect, it } from 'vitest';
import { type Box, tipPlacement } from './tipPlacement';

const view = { width: 1000, height: 700 };
const tip = { width: 100, height: 24 };
const overlaps = (a: Box, b: Box) =>
  a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height && b.top < a.top + a.height;

describe('tipPlacement', () => {
  it.each<[string, Box, { left: number; top: number }]>([
    ['a toolbar button: above, centred', { left: 400, top: 300, width: 24, height: 24 }, { left: 362, top: 270 }],
    ['a title-bar button: below', { left: 400, top: 2, width: 24, height: 24 }, { left: 362, top: 32 }],
    ['at the left edge: kept inside', { left: 0, top: 300, width: 24, height: 24 }, { left: 4, top: 270 }],
    ['at the right edge: kept inside', { left: 990, top: 300, width: 10, height: 24 }, { left: 896, top: 270 }],
  ])('%s, never over the element', (_what, target, expected) => {
    const at = tipPlacement(target, tip, view);
    expect(at).toEqual(expected);
    expect(overlaps({ ...at, ...tip }, target)).toBe(false);
  });
});
