// Where the page draws an element's tooltip: beside the element, never over it.

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

const GAP = 6;
const MARGIN = 4;

/**
 * The tooltip's top-left corner for an element at `target`: above it, where
 * the menus that elements open never are, or below it when there is no room
 * above; centred on it and kept inside the view.
 */
export function tipPlacement(target: Box, tip: { width: number; height: number }, view: { width: number; height: number }) {
  const above = target.top - GAP - tip.height;
  const top = above >= MARGIN ? above : target.top + target.height + GAP;
  const centred = target.left + target.width / 2 - tip.width / 2;
  const left = Math.max(MARGIN, Math.min(centred, view.width - tip.width - MARGIN));
  return { left: Math.round(left), top: Math.round(top) };
}
