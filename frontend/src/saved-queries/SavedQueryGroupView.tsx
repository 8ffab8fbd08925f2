import { ChevronDown, ChevronRight, Database, Leaf, LoaderCircle } from 'lucide-react';
import { useActiveConfigs } from '../stores/hooks/useActiveConfigs';
import { useActiveIds } from '../stores/hooks/useActiveIds';
import { useSaved } from '../stores/hooks/useSaved';
import type { SavedQuery } from '../stores/savedQueryStore';
import type { SavedQueryGroup } from './savedQueryGroups';
import { SavedQueryRow } from './SavedQueryRow';

const SHORT_ID_LENGTH = 8;

interface Props {
  group: SavedQueryGroup;
  expanded: boolean;
  connecting: boolean;
  activeSavedId: string | undefined;
  menuId: string | undefined;
  renamingId: string | null;
  onToggle(): void;
  onOpen(query: SavedQuery): void;
  onMenu(query: SavedQuery, x: number, y: number): void;
  onRenameEnd(): void;
}

/** One connection's saved queries under a header naming its profile. */
export function SavedQueryGroupView(props: Props) {
  const { group, expanded, connecting } = props;
  const activeConfigs = useActiveConfigs();
  const activeIds = useActiveIds();
  const profiles = useSaved();
  const id = group.connectionId;
  const profile = activeConfigs[id] ?? profiles.find((p) => p.id === id);
  const isOpen = activeIds.includes(id);
  const Chevron = expanded ? ChevronDown : ChevronRight;

  return (
    <div className="saved-group">
      <div className="saved-group-header" onClick={props.onToggle}>
        {connecting ? <LoaderCircle size={12} className="saved-spinner" /> : <Chevron size={12} />}
        {profile?.driver === 'mongodb' ? (
          <Leaf size={12} className="saved-kind mongo" />
        ) : (
          <Database size={12} className="saved-kind" />
        )}
        <span className={`saved-group-name${isOpen ? ' open' : ''}`}>
          {profile?.name ?? id.slice(0, SHORT_ID_LENGTH)}
        </span>
        {connecting ? (
          <span className="saved-group-state connecting">connecting…</span>
        ) : (
          !isOpen && <span className="saved-group-state">offline</span>
        )}
      </div>
      {expanded &&
        group.queries.map((q) => (
          <SavedQueryRow
            key={q.id}
            query={q}
            active={q.id === props.activeSavedId}
            menuOpen={q.id === props.menuId}
            renaming={q.id === props.renamingId}
            onOpen={props.onOpen}
            onMenu={props.onMenu}
            onRenameEnd={props.onRenameEnd}
          />
        ))}
    </div>
  );
}
