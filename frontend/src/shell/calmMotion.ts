// Without a compositor (the desktop window on a machine with no graphics
// processor) every frame of a CSS animation is a repaint by the processor,
// and each costs the web process and the program a few milliseconds however
// small it is: at sixty frames a second the endless decorative loops kept
// about a core busy at rest. There they run from one slow clock instead, and
// what changes in one tick is repainted in one frame: the frames are what
// cost, more than small areas do. A tick changes only small things (the
// dots, the hint's ring, a few stars far apart) or, now and then, one glow; a
// value is written only when it shows a difference, so a dot at the still
// ends of its breath asks for no frame. The `calm-motion` class on the
// root element switches their CSS animations off; every other host keeps those.

import { STAR_FIELD } from './starField';

// Twice a second: a frame costs the web process and the program a few
// milliseconds however little it changes.
export const TICK_MS = 500;
/** While a dot breathes fast (a 0.9 s breath), six ticks to each breath. */
export const FAST_TICK_MS = 150;
/**
 * Seconds between two moves of the glows (one at a time): each repaints much
 * of the window, and at one every 4 s they were a third of the home screen's
 * cost at rest.
 */
export const GLOW_MOVE_S = 8;
/**
 * Written opacities stay below 1: an element going to or from opacity 1
 * starts or ends a stacking context, and WebKit then repaints the whole
 * layer around it, not just the dot.
 */
export const MAX_OPACITY = 0.99;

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

// Found by class through the engine's live lists, which cost next to nothing
// while the page rests; a selector would walk the whole document each tick.
interface Root {
  getElementsByClassName(name: string): ArrayLike<Styled>;
}

// The breathing dots: opacity, and a ring of glow at the middle of the cycle
// (drawn by the calm-motion style as the dot's ::after, in its colours).
const DOTS = [
  { name: 'status-dot', slow: false, duration: 2.4, fade: 0.3 },
  { name: 'status-dot', slow: true, duration: 0.9, fade: 0.4 },
  { name: 'animate-breathe', duration: 2.4, fade: 0.3 },
  { name: 'animate-breathe-fast', duration: 0.9, fade: 0.4 },
];

const GLOWS = [
  { name: 'glow-centre', duration: 18, x: 50, y: -40, grow: 0.08 },
  { name: 'glow-left', duration: 22, x: -40, y: 50, grow: 0.06 },
  { name: 'glow-right', duration: 26, x: 30, y: 30, grow: 0.04 },
];

const HINT_PULSE_S = 2;
const STAR_GROW = 0.15;

/**
 * WebKit repaints a frame's changed boxes one by one while there are at most
 * ten of them, and the box around them all beyond that: over the home
 * screen's backdrop a box of a few hundred pixels costs several times a frame
 * of dots. A tick changes the beating things and then stars up to this many
 * boxes in all; a beating thing counts three, for a star beside it in the
 * same band of height cuts its box in three.
 */
export const FRAME_BOXES = 10;
export const BEAT_BOXES = 3;

/**
 * The order the stars take their turns in: by height, stepping through it a
 * fixed number of places at a time (round and round), the step chosen so that
 * stars of one tick are as far apart in height as can be and each keeps a
 * box of its own (boxes side by side in one band of height are cut into more).
 */
export const STAR_ORDER: readonly number[] = (() => {
  const n = STAR_FIELD.length;
  const byHeight = STAR_FIELD.map((_, i) => i).sort((a, b) => STAR_FIELD[a]!.y - STAR_FIELD[b]!.y);
  const gcd = (a: number, b: number): number => (b === 0 ? a : gcd(b, a % b));
  const apart = (step: number) => {
    let least = n;
    for (let k = 1; k < FRAME_BOXES - BEAT_BOXES; k++) {
      const d = (k * step) % n;
      least = Math.min(least, d, n - d);
    }
    return least;
  };
  let best = 1;
  for (let step = 2; step < n; step++) if (gcd(step, n) === 1 && apart(step) > apart(best)) best = step;
  return byHeight.map((_, k) => byHeight[(k * best) % n]!);
})();

export interface CalmState {
  /** The next star's place in STAR_ORDER. */
  star: number;
  glow: number;
  lastGlowMove: number;
  /** What was last written to each element, so an unchanged value asks for no repaint. */
  written: WeakMap<Styled, Map<string, string>>;
}

export const calmState = (): CalmState => ({ star: 0, glow: 0, lastGlowMove: -Infinity, written: new WeakMap() });

function write(state: CalmState, el: Styled, name: string, value: string): void {
  let values = state.written.get(el);
  if (!values) state.written.set(el, (values = new Map()));
  if (values.get(name) === value) return;
  values.set(name, value);
  el.style.setProperty(name, value);
}

const opacity = (value: number) => Math.min(MAX_OPACITY, value).toFixed(2);

const all = (root: Root, name: string) => Array.from(root.getElementsByClassName(name));

/** The dots of one pace: a status dot breathes fast while it is also `slow`. */
const dotsOf = (root: Root, dot: (typeof DOTS)[number]) =>
  all(root, dot.name).filter((el) => dot.slow === undefined || el.classList.contains('slow') === dot.slow);

function breathe(state: CalmState, el: Styled, dot: (typeof DOTS)[number], seconds: number): void {
  const s = swing(seconds, dot.duration);
  write(state, el, 'opacity', opacity(1 - dot.fade * s));
  // The ring is a still shadow that fades: a shadow that changes costs a
  // repaint of far more than the dot.
  write(state, el, '--breath', opacity(s));
}

function pulse(state: CalmState, el: Styled, seconds: number): void {
  const p = easeOut((seconds % HINT_PULSE_S) / HINT_PULSE_S);
  write(state, el, '--ring-scale', (0.6 + 1.2 * p).toFixed(2));
  write(state, el, '--ring-opacity', opacity(1 - p));
}

function twinkle(state: CalmState, el: Styled, index: number, seconds: number): void {
  const star = STAR_FIELD[index]!;
  const s = swing(seconds, star.duration, star.delay);
  write(state, el, 'opacity', opacity(star.minOpacity + (star.maxOpacity - star.minOpacity) * s));
  write(state, el, 'transform', `scale(${(1 + STAR_GROW * s).toFixed(2)})`);
}

function drift(state: CalmState, el: Styled, glow: (typeof GLOWS)[number], seconds: number): void {
  const s = swing(seconds, glow.duration);
  write(
    state,
    el,
    'transform',
    `translate(${(glow.x * s).toFixed(1)}px, ${(glow.y * s).toFixed(1)}px) scale(${(1 + glow.grow * s).toFixed(4)})`,
  );
}

/**
 * One tick of the slow clock at `seconds` since it started: every beating
 * thing (the dots, the hint's ring), then the next stars in turn up to the
 * frame's boxes, or, when its time has come, one glow instead of the stars.
 * All of it shows in one frame.
 */
export function calmTick(root: Root, state: CalmState, seconds: number, reducedMotion: boolean): void {
  let boxes = 0;
  for (const dot of DOTS)
    for (const el of dotsOf(root, dot)) {
      breathe(state, el, dot, seconds);
      boxes += BEAT_BOXES;
    }
  for (const el of all(root, 'home-hint-dot')) {
    pulse(state, el, seconds);
    boxes += BEAT_BOXES;
  }

  const stars = new Map<number, Styled>();
  for (const el of all(root, 'home-star')) stars.set(Number(el.getAttribute('data-star')), el);
  if (stars.size === 0) return;
  if (!reducedMotion && seconds - state.lastGlowMove >= GLOW_MOVE_S) {
    const glow = GLOWS[state.glow++ % GLOWS.length]!;
    for (const el of all(root, glow.name)) drift(state, el, glow, seconds);
    state.lastGlowMove = seconds;
    return;
  }
  const turns = Math.min(STAR_ORDER.length, Math.max(1, FRAME_BOXES - boxes));
  for (let k = 0; k < turns; k++) {
    const index = STAR_ORDER[state.star++ % STAR_ORDER.length]!;
    const el = stars.get(index);
    if (el) twinkle(state, el, index, seconds);
  }
}

/** How long until the next tick: the fast breath needs closer ticks to look even. */
export function nextTickMs(root: Root): number {
  return dotsOf(root, DOTS[1]!).length > 0 || all(root, 'animate-breathe-fast').length > 0 ? FAST_TICK_MS : TICK_MS;
}

/** Runs the decorative loops from the slow clock for the rest of the page's life. */
export function startCalmMotion(): void {
  document.documentElement.classList.add('calm-motion');
  const reduced = window.matchMedia?.('(prefers-reduced-motion: reduce)');
  const state = calmState();
  const started = performance.now();
  const root: Root = {
    getElementsByClassName: (name) => document.getElementsByClassName(name) as HTMLCollectionOf<HTMLElement>,
  };
  const tick = () => {
    // A hidden window shows nothing that moves.
    if (!document.hidden) calmTick(root, state, (performance.now() - started) / 1000, reduced?.matches ?? false);
    setTimeout(tick, nextTickMs(root));
  };
  setTimeout(tick, TICK_MS);
}
