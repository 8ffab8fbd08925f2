import { useRef, type ReactNode } from 'react';
import { useDismiss } from '../shell/useDismiss';
import { menuPosition } from './menuPosition';

export type MenuItem = { label: string; icon: ReactNode; onSelect(): void; danger?: boolean } | 'divider';

interface Props {
  x: number;
  y: number;
  height: number;
  items: readonly MenuItem[];
  onClose(): void;
}

export function GridMenu({ x, y, height, items, onClose }: Props) {
  const ref = useRef<HTMLDivElement>(null);
  useDismiss(ref, true, onClose, true);
  const { left, top } = menuPosition(x, y, height, window.innerWidth, window.innerHeight);
  return (
    <div
      ref={ref}
      className="grid-menu glass-panel"
      role="menu"
      style={{ left, top }}
      onMouseDown={(e) => e.stopPropagation()}
      onContextMenu={(e) => e.preventDefault()}
    >
      {items.map((item, i) =>
        item === 'divider' ? (
          <div key={`d${i}`} className="grid-menu-divider" />
        ) : (
          <button
            key={item.label}
            type="button"
            role="menuitem"
            className={item.danger ? 'grid-menu-item danger' : 'grid-menu-item'}
            onClick={() => {
              onClose();
              item.onSelect();
            }}
          >
            {item.icon}
            <span>{item.label}</span>
          </button>
        ),
      )}
    </div>
  );
}
