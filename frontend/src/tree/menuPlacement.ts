// Where a tree context menu opens: beside the pointer, turned back at the window's edges.

export const MENU_WIDTH = 192;
const ENTRY_HEIGHT = 28;
const PADDING = 8;
const TURN_WIDTH = 200;
const OFFSET = 2;

export function menuPosition(
  x: number,
  y: number,
  entryCount: number,
  innerWidth: number,
  innerHeight: number,
): { left: number; top: number } {
  const height = entryCount * ENTRY_HEIGHT + PADDING;
  return {
    left: x + TURN_WIDTH > innerWidth ? x - TURN_WIDTH : x + OFFSET,
    top: y + height > innerHeight ? y - height : y + OFFSET,
  };
}
