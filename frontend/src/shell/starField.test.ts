import { describe, expect, it } from 'vitest';
import { STAR_FIELD, starHash } from './starField';

describe('the star field', () => {
  it('holds 110 stars from the fixed hash, within their ranges', () => {
    expect(STAR_FIELD).toHaveLength(110);
    // Star 0 at h(0, 1) and h(0, 2); star 1 moves by t × 12.9898.
    expect(STAR_FIELD[0]?.x).toBeCloseTo(18.2916352, 5);
    expect(STAR_FIELD[0]?.y).toBeCloseTo(2.7104794, 5);
    expect(STAR_FIELD[1]?.x).toBeCloseTo(74.0084824, 5);
    expect(starHash(0, 1)).toBeCloseTo(0.182916352, 7);
    for (const s of STAR_FIELD) {
      expect(s.x).toBeGreaterThanOrEqual(0);
      expect(s.x).toBeLessThan(100);
      expect(s.size).toBeGreaterThanOrEqual(0.4);
      expect(s.size).toBeLessThan(1.8);
      expect(s.minOpacity).toBeLessThan(s.maxOpacity);
      expect(s.duration).toBeGreaterThanOrEqual(2.5);
      expect(s.delay).toBeLessThan(6);
    }
  });
});
