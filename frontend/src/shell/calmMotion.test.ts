import { describe, expect, it } from 'vitest';
import { calmState, calmTick, easeInOut, GLOW_MOVE_S, STAR_CELLS, swing } from './calmMotion';
import { STAR_FIELD } from './starField';

class FakeElement {
  readonly values = new Map<string, string>();
  readonly style = { setProperty: (name: string, value: string) => void this.values.set(name, value) };
  readonly classList: { contains(name: string): boolean };
  constructor(
    readonly classes: string[],
    private readonly attrs: Record<string, string> = {},
  ) {
    this.classList = { contains: (name) => classes.includes(name) };
  }
  getAttribute(name: string) {
    return this.attrs[name] ?? null;
  }
}

// Matches the few selectors the clock asks for by their class names.
function fakeRoot(elements: FakeElement[]) {
  return {
    querySelectorAll(selector: string) {
      const [wanted, not] = selector.replace(/^\./, '').replace(/\)$/, '').split(':not(.');
      const [first, second] = wanted!.split('.');
      return elements.filter(
        (e) => e.classes.includes(first!) && (!second || e.classes.includes(second)) && (!not || !e.classes.includes(not)),
      );
    },
  };
}

describe('the slow clock of the decorative loops', () => {
  it.each([
    // seconds, duration, delay, expected
    [0, 4, 0, 0],
    [1, 4, 0, 0.5],
    [2, 4, 0, 1],
    [3, 4, 0, 0.5],
    [4, 4, 0, 0],
    [0.5, 4, 1, 0], // before its delay
    [3, 4, 1, 1], // the middle, counted from the delay
  ])('swing at %s s of a %s s loop delayed %s s is %s', (seconds, duration, delay, expected) => {
    expect(swing(seconds, duration, delay)).toBeCloseTo(expected, 3);
  });

  it('eases like the CSS ease-in-out curve', () => {
    // cubic-bezier(0.42, 0, 0.58, 1) at a quarter of the time.
    expect(easeInOut(0.25)).toBeCloseTo(0.1291, 3);
    expect(easeInOut(0.5)).toBeCloseTo(0.5, 6);
  });

  it('changes one small area a tick: a beat, then a cell of stars or one glow', () => {
    const stars = STAR_FIELD.map((_, i) => new FakeElement(['home-star'], { 'data-star': String(i) }));
    const ring = new FakeElement(['home-hint-dot']);
    const glows = ['glow-centre', 'glow-left', 'glow-right'].map((c) => new FakeElement([c]));
    const root = fakeRoot([...stars, ring, ...glows]);
    const state = calmState();
    const changed = (els: FakeElement[]) => els.filter((e) => e.values.size > 0).length;

    calmTick(root, state, 0, false);
    expect(ring.values.get('--ring-scale')).toBe('0.600');
    expect(changed(stars) + changed(glows)).toBe(0);
    calmTick(root, state, 0.1, false);
    expect(changed(glows)).toBe(1); // the first glow's turn is due at once
    expect(changed(stars)).toBe(0);

    // Then cell after cell: each tick's stars are the stars of one cell.
    for (let k = 0; k < STAR_CELLS.length; k++) {
      ring.values.clear();
      const before = changed(stars);
      calmTick(root, state, 0.2, false);
      calmTick(root, state, 0.3, false);
      expect(changed(stars) - before).toBe(STAR_CELLS[k]!.length);
      expect(ring.values.size).toBeGreaterThan(0);
    }
    expect(changed(stars)).toBe(STAR_FIELD.length);
    expect(changed(glows)).toBe(1);

    // The next glow moves once its time has come, and star 0 is then at its brightest.
    const middle = STAR_FIELD[0]!.delay + STAR_FIELD[0]!.duration / 2;
    const t = Math.max(middle, GLOW_MOVE_S);
    for (let k = 0; k < 2; k++) calmTick(root, state, t, false);
    expect(changed(glows)).toBe(2);
    for (let k = 0; k < 2 * STAR_CELLS.length; k++) calmTick(root, state, t, false);
    expect(Number(stars[0]!.values.get('opacity'))).toBeCloseTo(STAR_FIELD[0]!.maxOpacity, 2);
    expect(stars[0]!.values.get('transform')).toBe('scale(1.150)');
  });

  it('breathes the dots by their pace and keeps the glows still when motion is reduced', () => {
    const calm = new FakeElement(['status-dot']);
    const slow = new FakeElement(['status-dot', 'slow']);
    const star = new FakeElement(['home-star'], { 'data-star': '0' });
    const glow = new FakeElement(['glow-centre']);
    const root = fakeRoot([calm, slow, star, glow]);
    const state = calmState();
    for (let k = 0; k < 8; k++) calmTick(root, state, 1.2, true);
    // 1.2 s is the middle of the 2.4 s breath and well into the next fast one.
    expect(calm.values.get('opacity')).toBe('0.700');
    expect(calm.values.get('--breath')).toBe('1.000');
    expect(Number(slow.values.get('opacity'))).toBeGreaterThan(0.6);
    expect(glow.values.size).toBe(0);
    const moving = calmState();
    moving.tick = 1; // a turn of the stars and glows
    calmTick(root, moving, 9, false);
    expect(glow.values.get('transform')).toBe('translate(50.0px, -40.0px) scale(1.0800)');
  });
});
