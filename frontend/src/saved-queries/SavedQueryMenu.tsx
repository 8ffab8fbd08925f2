import { useLayoutEffect, useRef, useState } from 'react';
import { useDismiss } from '../shell/useDismiss';
import { useSavedQueryStore, type SavedQuery } from '../stores/savedQueryStore';
import { placeMenu } from '../tree/menuPlacement';

export interface SavedQueryMenuAt {
  query: SavedQuery;
  x: number;
  y: number;
}

interface Props {
  at: SavedQueryMenuAt;
  onOpen(query: SavedQuery): void;
  onRename(query: SavedQuery): void;
  onClose(): void;
}

export function SavedQueryMenu({ at, onOpen, onRename, onClose }: Props) {
  const ref = useRef<HTMLDivElement>(null);
  useDismiss(ref, true, onClose, true);
  const { query } = at;
  // Placed once its size is known, before it is painted: the explorer sits at the window's right edge.
  const [place, setPlace] = useState({ left: at.x, top: at.y });
  useLayoutEffect(() => {
    const menu = ref.current;
    if (!menu) return;
    setPlace(placeMenu(at.x, at.y, menu.offsetWidth, menu.offsetHeight, window.innerWidth, window.innerHeight));
  }, [at.x, at.y]);
  const entry = (label: string, action: () => void, className = '', hint = '') => (
    <button
      type="button"
      role="menuitem"
      className={`saved-menu-entry ${className}`}
      onClick={() => {
        action();
        onClose();
      }}
    >
      <span>{label}</span>
      {hint !== '' && <span className="saved-menu-hint">{hint}</span>}
    </button>
  );

  return (
    <div ref={ref} className="saved-menu glass-panel" role="menu" style={place}>
      {entry('Open', () => onOpen(query))}
      {entry('Copy query', () => void navigator.clipboard?.writeText(query.query).catch(() => {}))}
      <div className="context-menu-separator" role="separator" />
      {entry('Rename', () => onRename(query), '', 'F2')}
      {entry('Delete', () => void useSavedQueryStore.getState().removeQuery(query.id), 'danger')}
    </div>
  );
}
