import { useCallback, useState } from 'react';

export interface MenuAt<T> {
  x: number;
  y: number;
  target: T;
}

/** The tree's one open context menu: where it opened and for which node. */
export function useTreeContextMenu<T>() {
  const [menu, setMenu] = useState<MenuAt<T> | null>(null);
  const open = useCallback((x: number, y: number, target: T) => setMenu({ x, y, target }), []);
  const close = useCallback(() => setMenu(null), []);
  return { menu, open, close };
}
