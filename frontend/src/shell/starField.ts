// The home screen's stars: placed by a fixed hash, so the same sky shows at every start.

export interface Star {
  x: number;
  y: number;
  size: number;
  minOpacity: number;
  maxOpacity: number;
  duration: number;
  delay: number;
}

/** The fractional part of sin(t × 12.9898 + k × 78.233) × 43758.5453, in [0, 1). */
export function starHash(t: number, k: number): number {
  const v = Math.sin(t * 12.9898 + k * 78.233) * 43758.5453;
  return v - Math.floor(v);
}

function star(t: number): Star {
  const h = (k: number) => starHash(t, k);
  return {
    x: h(1) * 100,
    y: h(2) * 100,
    size: h(3) * 1.4 + 0.4,
    minOpacity: h(4) * 0.2 + 0.05,
    maxOpacity: h(5) * 0.5 + 0.4,
    duration: h(6) * 4 + 2.5,
    delay: h(7) * 6,
  };
}

export const STAR_FIELD: readonly Star[] = Array.from({ length: 110 }, (_, t) => star(t));
