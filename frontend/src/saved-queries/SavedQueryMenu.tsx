import { useRef } from 'react';
import { useDismiss } from '../shell/useDismiss';
import { useSavedQueryStore, type SavedQuery } from '../stores/savedQueryStore';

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
    <div ref={ref} className="saved-menu glass-panel" role="menu" style={{ left: at.x, top: at.y }}>
      {entry('Open', () => onOpen(query))}
      {entry('Copy query', () => void navigator.clipboard?.writeText(query.query).catch(() => {}))}
      <div className="context-menu-separator" role="separator" />
      {entry('Rename', () => onRename(query), '', 'F2')}
      {entry('Delete', () => void useSavedQueryStore.getState().removeQuery(query.id), 'danger')}
    </div>
  );
}
