// Without a compositor (the desktop window on a machine with no graphics
// processor) every frame of a CSS animation is a repaint by the processor,
// and each costs the web process and the program a few milliseconds however
// small it is: at sixty frames a second the endless decorative loops kept
// about a core busy at rest. There they run from one slow clock instead: each
// tick writes what their keyframes give at that moment to the elements of one
// small area only (WebKit repaints the box around all that changed in a
// frame, so two distant changes would repaint all between them). The `calm-motion` class on the root element
// switches their CSS animations off; every other host keeps those.

import { STAR_FIELD } from './starField';

export const TICK_MS = 100;
/** The sky's cells: the stars of one cell change together, in one small area. */
export const CELL_COLUMNS = 4;
export const CELL_ROWS = 3;
/** Seconds between two moves of the glows (one at a time): each repaints much of the window. */
export const GLOW_MOVE_S = 2;

/** The CSS cubic-bezier() timing function. */
export function cubicBezier(x1: number, y1: number, x2: number, y2: number): (x: number) => number {
  const at = (a: number, b: number, t: number) => 3 * a * t * (1 - t) ** 2 + 3 * b * t * t * (1 - t) + t ** 3;
  const slope = (a: number, b: number, t: number) => 3 * a * (1 - t) ** 2 + 6 * (b - a) * t * (1 - t) + 3 * (1 - b) * t * t;
  return (x) => {
    if (x <= 0) return 0;
    if (x >= 1) return 1;
    let t = x;
    for (let i = 0; i < 8; i++) {
      const d = slope(x1, x2, t);
      if (Math.abs(d) < 1e-6) break;
      t = Math.min(1, Math.max(0, t - (at(x1, x2, t) - x) / d));
    }
    return at(y1, y2, t);
  };
}

export const easeInOut = cubicBezier(0.42, 0, 0.58, 1);
export const easeOut = cubicBezier(0, 0, 0.58, 1);

/**
 * Where a there-and-back loop of keyframes at 0 %, 50 % and 100 % stands at
 * `seconds`: 0 at its ends, 1 at its middle, eased on each half; 0 before
 * its delay has passed.
 */
export function swing(seconds: number, duration: number, delay = 0): number {
  if (seconds < delay) return 0;
  const phase = ((seconds - delay) % duration) / duration;
  return phase < 0.5 ? easeInOut(phase * 2) : 1 - easeInOut((phase - 0.5) * 2);
}

interface Styled {
  readonly style: { setProperty(name: string, value: string): void };
  readonly classList: { contains(name: string): boolean };
  getAttribute(name: string): string | null;
}

interface Root {
  querySelectorAll(selector: string): ArrayLike<Styled>;
}

// The breathing dots: opacity, and a ring of glow at the middle of the cycle
// (drawn by the calm-motion style as the dot's ::after, in its colours).
const DOTS = [
  { selector: '.status-dot:not(.slow)', duration: 2.4, fade: 0.3 },
  { selector: '.status-dot.slow', duration: 0.9, fade: 0.4 },
  { selector: '.animate-breathe', duration: 2.4, fade: 0.3 },
  { selector: '.animate-breathe-fast', duration: 0.9, fade: 0.4 },
];

const GLOWS = [
  { selector: '.glow-centre', duration: 18, x: 50, y: -40, grow: 0.08 },
  { selector: '.glow-left', duration: 22, x: -40, y: 50, grow: 0.06 },
  { selector: '.glow-right', duration: 26, x: 30, y: 30, grow: 0.04 },
];

const HINT_PULSE_S = 2;
const STAR_GROW = 0.15;

/** The cell of the sky each star lies in. */
export const STAR_CELLS: readonly (readonly number[])[] = (() => {
  const cells: number[][] = Array.from({ length: CELL_COLUMNS * CELL_ROWS }, () => []);
  STAR_FIELD.forEach((s, i) => {
    const cell = Math.floor((s.y / 100) * CELL_ROWS) * CELL_COLUMNS + Math.floor((s.x / 100) * CELL_COLUMNS);
    cells[cell]!.push(i);
  });
  return cells.filter((c) => c.length > 0);
})();

export interface CalmState {
  tick: number;
  beat: number;
  cell: number;
  glow: number;
  lastGlowMove: number;
}

export const calmState = (): CalmState => ({ tick: 0, beat: 0, cell: 0, glow: 0, lastGlowMove: -Infinity });

const all = (root: Root, selector: string) => Array.from(root.querySelectorAll(selector));

function breathe(el: Styled, dot: (typeof DOTS)[number], seconds: number): void {
  const s = swing(seconds, dot.duration);
  el.style.setProperty('opacity', (1 - dot.fade * s).toFixed(3));
  // The ring is a still shadow that fades: a shadow that changes costs a
  // repaint of far more than the dot.
  el.style.setProperty('--breath', s.toFixed(3));
}

function pulse(el: Styled, seconds: number): void {
  const p = easeOut((seconds % HINT_PULSE_S) / HINT_PULSE_S);
  el.style.setProperty('--ring-scale', (0.6 + 1.2 * p).toFixed(3));
  el.style.setProperty('--ring-opacity', (1 - p).toFixed(3));
}

function twinkle(stars: Map<number, Styled>, cell: readonly number[], seconds: number): void {
  for (const index of cell) {
    const el = stars.get(index);
    const star = STAR_FIELD[index]!;
    if (!el) continue;
    const s = swing(seconds, star.duration, star.delay);
    el.style.setProperty('opacity', (star.minOpacity + (star.maxOpacity - star.minOpacity) * s).toFixed(3));
    el.style.setProperty('transform', `scale(${(1 + STAR_GROW * s).toFixed(3)})`);
  }
}

function drift(el: Styled, glow: (typeof GLOWS)[number], seconds: number): void {
  const s = swing(seconds, glow.duration);
  el.style.setProperty(
    'transform',
    `translate(${(glow.x * s).toFixed(1)}px, ${(glow.y * s).toFixed(1)}px) scale(${(1 + glow.grow * s).toFixed(4)})`,
  );
}

/**
 * One tick of the slow clock at `seconds` since it started: every other tick
 * one of the small beating things (a dot, the hint's ring), the others a
 * cell of stars or, now and then, one glow.
 */
export function calmTick(root: Root, state: CalmState, seconds: number, reducedMotion: boolean): void {
  const beats: (() => void)[] = [];
  for (const dot of DOTS) for (const el of all(root, dot.selector)) beats.push(() => breathe(el, dot, seconds));
  for (const el of all(root, '.home-hint-dot')) beats.push(() => pulse(el, seconds));

  const stars = new Map<number, Styled>();
  for (const el of all(root, '.home-star')) stars.set(Number(el.getAttribute('data-star')), el);
  const glows = reducedMotion || stars.size === 0 ? [] : GLOWS;

  const beatTurn = state.tick % 2 === 0 || stars.size === 0;
  state.tick++;
  if (beatTurn && beats.length > 0) {
    beats[state.beat++ % beats.length]!();
  } else if (glows.length > 0 && seconds - state.lastGlowMove >= GLOW_MOVE_S) {
    const glow = glows[state.glow++ % glows.length]!;
    for (const el of all(root, glow.selector)) drift(el, glow, seconds);
    state.lastGlowMove = seconds;
  } else if (stars.size > 0) {
    twinkle(stars, STAR_CELLS[state.cell++ % STAR_CELLS.length]!, seconds);
  }
}

/** Runs the decorative loops from the slow clock for the rest of the page's life. */
export function startCalmMotion(): void {
  document.documentElement.classList.add('calm-motion');
  const reduced = window.matchMedia?.('(prefers-reduced-motion: reduce)');
  const state = calmState();
  const started = performance.now();
  setInterval(() => {
    // A hidden window shows nothing that moves.
    if (document.hidden) return;
    calmTick(document, state, (performance.now() - started) / 1000, reduced?.matches ?? false);
  }, TICK_MS);
}
