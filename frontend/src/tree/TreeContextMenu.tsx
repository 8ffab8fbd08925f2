import {
  Copy,
  Eraser,
  ExternalLink,
  FilePlus,
  GitBranch,
  Pencil,
  RefreshCw,
  SquareTerminal,
  TableProperties,
  Trash2,
  type LucideIcon,
} from 'lucide-react';
import { useRef } from 'react';
import { createPortal } from 'react-dom';
import { useDismiss } from '../shell/useDismiss';
import { MENU_WIDTH, menuPosition } from './menuPlacement';
import type { MenuAction, MenuEntry } from './treeMenus';

const ICONS: Record<MenuAction, LucideIcon> = {
  'copy-name': Copy,
  'new-query': SquareTerminal,
  'er-diagram': GitBranch,
  'create-table': TableProperties,
  refresh: RefreshCw,
  'open-table': ExternalLink,
  'edit-structure': TableProperties,
  'copy-query': Copy,
  'create-script': FilePlus,
  rename: Pencil,
  truncate: Eraser,
  drop: Trash2,
};

interface Props {
  x: number;
  y: number;
  entries: readonly MenuEntry[];
  onSelect(action: MenuAction): void;
  onClose(): void;
}

export function TreeContextMenu({ x, y, entries, onSelect, onClose }: Props) {
  const ref = useRef<HTMLDivElement>(null);
  useDismiss(ref, true, onClose, true);
  const at = menuPosition(x, y, entries.length, window.innerWidth, window.innerHeight);

  return createPortal(
    <div
      ref={ref}
      className="tree-menu animate-ctx-in"
      role="menu"
      style={{ left: at.left, top: at.top, width: MENU_WIDTH }}
      onContextMenu={(e) => e.preventDefault()}
    >
      {entries.map((e, i) => {
        if (e.type === 'separator') return <div key={i} className="tree-menu-separator" role="separator" />;
        const Icon = ICONS[e.action];
        return (
          <button
            type="button"
            key={i}
            role="menuitem"
            className={`tree-menu-item${e.danger ? ' danger' : ''}`}
            onClick={() => {
              onSelect(e.action);
              onClose();
            }}
          >
            <Icon size={14} />
            <span>{e.label}</span>
          </button>
        );
      })}
    </div>,
    document.body,
  );
}
