// Where a context menu opens: beside the pointer, turned back at the window's edges.

export const MENU_WIDTH = 192;
const ENTRY_HEIGHT = 28;
const PADDING = 8;
const OFFSET = 2;

/** A menu of `width` by `height` opened at (x, y) in a window of `innerWidth` by `innerHeight`. */
export function placeMenu(
  x: number,
  y: number,
  width: number,
  height: number,
  innerWidth: number,
  innerHeight: number,
): { left: number; top: number } {
  return {
    left: x + width + PADDING > innerWidth ? Math.max(0, x - width - PADDING) : x + OFFSET,
    top: y + height > innerHeight ? Math.max(0, y - height) : y + OFFSET,
  };
}

/** A tree menu, whose size follows from its entries. */
export function menuPosition(
  x: number,
  y: number,
  entryCount: number,
  innerWidth: number,
  innerHeight: number,
): { left: number; top: number } {
  return placeMenu(x, y, MENU_WIDTH, entryCount * ENTRY_HEIGHT + PADDING, innerWidth, innerHeight);
}
