import { describe, expect, it } from 'vitest';
import {
  calmState,
  calmTick,
  easeInOut,
  FAST_TICK_MS,
  GLOW_MOVE_S,
  MAX_OPACITY,
  nextTickMs,
  BEAT_BOXES,
  FRAME_BOXES,
  STAR_ORDER,
  swing,
  TICK_MS,
} from './calmMotion';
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

function fakeRoot(elements: FakeElement[]) {
  return { getElementsByClassName: (name: string) => elements.filter((e) => e.classes.includes(name)) };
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

  it('changes in one tick every beat and a few stars, or one glow in the stars\' stead', () => {
    const stars = STAR_FIELD.map((_, i) => new FakeElement(['home-star'], { 'data-star': String(i) }));
    const ring = new FakeElement(['home-hint-dot']);
    const dot = new FakeElement(['status-dot']);
    const glows = ['glow-centre', 'glow-left', 'glow-right'].map((c) => new FakeElement([c]));
    const root = fakeRoot([...stars, ring, dot, ...glows]);
    const state = calmState();
    const changed = (els: FakeElement[]) => els.filter((e) => e.values.size > 0).length;

    // The first glow's turn is due at once, and the stars wait.
    calmTick(root, state, 0, false);
    expect(ring.values.get('--ring-scale')).toBe('0.60');
    expect(dot.values.size).toBeGreaterThan(0);
    expect(changed(glows)).toBe(1);
    expect(changed(stars)).toBe(0);

    // Then the stars in turn, with the beats in the same tick, the frame's
    // boxes in all: every star once in so many ticks.
    const perTick = FRAME_BOXES - 2 * BEAT_BOXES;
    const ticks = Math.ceil(STAR_FIELD.length / perTick);
    for (let k = 0; k < ticks; k++) {
      ring.values.clear();
      const before = changed(stars);
      calmTick(root, state, 0.1 + 0.05 * k, false);
      expect(changed(stars) - before).toBe(Math.min(perTick, STAR_FIELD.length - before));
      expect(ring.values.size).toBeGreaterThan(0);
    }
    expect(changed(stars)).toBe(STAR_FIELD.length);
    expect(changed(glows)).toBe(1);

    // The next glow moves once its time has come, and star 0 is then at its brightest.
    const middle = STAR_FIELD[0]!.delay + STAR_FIELD[0]!.duration / 2;
    let t = middle;
    while (t < GLOW_MOVE_S) t += STAR_FIELD[0]!.duration;
    calmTick(root, state, t, false);
    expect(changed(glows)).toBe(2);
    for (let k = 0; k < ticks; k++) calmTick(root, state, t, false);
    expect(Number(stars[0]!.values.get('opacity'))).toBeCloseTo(STAR_FIELD[0]!.maxOpacity, 2);
    expect(stars[0]!.values.get('transform')).toBe('scale(1.15)');
  });

  it('gives each star of a tick a height of its own', () => {
    expect([...STAR_ORDER].sort((a, b) => a - b)).toEqual(STAR_FIELD.map((_, i) => i));
    // Any run of a tick's stars, wherever the turn stands, lies in far-apart heights.
    for (let from = 0; from < STAR_ORDER.length; from++) {
      const heights = Array.from({ length: FRAME_BOXES - BEAT_BOXES }, (_, k) => STAR_FIELD[STAR_ORDER[(from + k) % STAR_ORDER.length]!]!.y);
      heights.sort((a, b) => a - b);
      const gaps = heights.slice(1).map((h, k) => h - heights[k]!);
      expect(Math.min(...gaps)).toBeGreaterThan(1); // per cent of the sky's height: about 8 px at 800
    }
  });

  it('writes nothing that would not show and never reaches full opacity', () => {
    const dot = new FakeElement(['status-dot']);
    const ring = new FakeElement(['home-hint-dot']);
    const writes: string[] = [];
    const setProperty = dot.style.setProperty;
    dot.style.setProperty = (name, value) => {
      writes.push(`${name}=${value}`);
      setProperty(name, value);
    };
    const root = fakeRoot([dot, ring]);
    const state = calmState();
    // The still end of the breath: the first tick writes, the next ones have nothing new.
    calmTick(root, state, 0, false);
    calmTick(root, state, 0.001, false);
    calmTick(root, state, 2.4, false);
    expect(writes).toEqual([`opacity=${MAX_OPACITY.toFixed(2)}`, '--breath=0.00']);
    // An element at opacity 1 is no stacking context, one below it is: the
    // switch repaints the layer around the dot.
    expect(Number(ring.values.get('--ring-opacity'))).toBeLessThan(1);
    calmTick(root, state, 1.2, false);
    expect(dot.values.get('--breath')).toBe(MAX_OPACITY.toFixed(2));
  });

  it('ticks closer while a dot breathes fast', () => {
    expect(nextTickMs(fakeRoot([new FakeElement(['status-dot'])]))).toBe(TICK_MS);
    expect(nextTickMs(fakeRoot([new FakeElement(['status-dot', 'slow'])]))).toBe(FAST_TICK_MS);
    expect(nextTickMs(fakeRoot([new FakeElement(['animate-breathe-fast'])]))).toBe(FAST_TICK_MS);
    expect(Math.round(900 / FAST_TICK_MS)).toBe(900 / FAST_TICK_MS);
  });

  it('breathes the dots by their pace and keeps the glows still when motion is reduced', () => {
    const calm = new FakeElement(['status-dot']);
    const slow = new FakeElement(['status-dot', 'slow']);
    const star = new FakeElement(['home-star'], { 'data-star': '0' });
    const glow = new FakeElement(['glow-centre']);
    const root = fakeRoot([calm, slow, star, glow]);
    const state = calmState();
    calmTick(root, state, 1.2, true);
    // 1.2 s is the middle of the 2.4 s breath and well into the next fast one.
    expect(calm.values.get('opacity')).toBe('0.70');
    expect(calm.values.get('--breath')).toBe('0.99');
    expect(Number(slow.values.get('opacity'))).toBeGreaterThan(0.6);
    expect(glow.values.size).toBe(0);
    calmTick(root, calmState(), 9, false);
    expect(glow.values.get('transform')).toBe('translate(50.0px, -40.0px) scale(1.0800)');
  });
});
