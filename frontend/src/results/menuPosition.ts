/** Where a 208 px context menu of height `h` opens for a press at (x, y), kept inside the window. */
export function menuPosition(x: number, y: number, h: number, width: number, height: number): { left: number; top: number } {
  return {
    left: x + 204 > width ? x - 204 : x + 2,
    top: y + h > height ? y - h : y + 2,
  };
}
