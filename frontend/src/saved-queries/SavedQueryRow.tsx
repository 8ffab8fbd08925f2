import { FileCode } from 'lucide-react';
import type { SavedQuery } from '../stores/savedQueryStore';
import { SavedQueryRenameInput } from './SavedQueryRenameInput';

interface Props {
  query: SavedQuery;
  active: boolean;
  menuOpen: boolean;
  renaming: boolean;
  onOpen(query: SavedQuery): void;
  onMenu(query: SavedQuery, x: number, y: number): void;
  onRenameEnd(): void;
}

export function SavedQueryRow({ query, active, menuOpen, renaming, onOpen, onMenu, onRenameEnd }: Props) {
  if (renaming) return <SavedQueryRenameInput query={query} onEnd={onRenameEnd} />;
  return (
    <div
      className={`saved-row${active ? ' active' : ''}${menuOpen ? ' menu-open' : ''}`}
      data-saved-id={query.id}
      onClick={() => onOpen(query)}
      onContextMenu={(e) => {
        e.preventDefault();
        onMenu(query, e.clientX, e.clientY);
      }}
    >
      <FileCode size={12} />
      <span className="saved-row-name">{query.name}</span>
      {query.database !== undefined && <span className="saved-row-database">{query.database}</span>}
    </div>
  );
}
