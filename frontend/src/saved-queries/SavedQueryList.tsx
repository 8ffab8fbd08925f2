import { FileCode } from 'lucide-react';
import { useCallback, useState } from 'react';
import { useActiveTabField } from '../stores/hooks/useActiveTabField';
import { useSavedQueries } from '../stores/hooks/useSavedQueries';
import type { SavedQuery } from '../stores/savedQueryStore';
import { openSavedQuery } from './openSavedQuery';
import { SavedQueryGroupView } from './SavedQueryGroupView';
import { groupSavedQueries } from './savedQueryGroups';
import { SavedQueryMenu, type SavedQueryMenuAt } from './SavedQueryMenu';

export function SavedQueryList({ filter }: { filter: string }) {
  const saved = useSavedQueries();
  const activeSavedId = useActiveTabField((t) => t.savedQueryId);
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const [connecting, setConnecting] = useState<ReadonlySet<string>>(new Set());
  const [menu, setMenu] = useState<SavedQueryMenuAt | null>(null);
  const [renaming, setRenaming] = useState<string | null>(null);

  const open = useCallback((query: SavedQuery) => {
    const mark = (on: boolean) =>
      setConnecting((s) => {
        const next = new Set(s);
        if (on) next.add(query.connectionId);
        else next.delete(query.connectionId);
        return next;
      });
    void openSavedQuery(query, mark);
  }, []);
  const closeMenu = useCallback(() => setMenu(null), []);

  if (saved.length === 0) {
    return (
      <div className="saved-empty">
        <FileCode size={28} />
        <span>No saved queries</span>
        <span className="saved-empty-hint">Use "Save" in the editor toolbar</span>
      </div>
    );
  }
  const groups = groupSavedQueries(saved, filter);
  if (groups.length === 0) return <div className="saved-empty">No results</div>;

  const toggle = (id: string) =>
    setCollapsed((s) => {
      const next = new Set(s);
      if (!next.delete(id)) next.add(id);
      return next;
    });

  return (
    <>
      {groups.map((g) => (
        <SavedQueryGroupView
          key={g.connectionId}
          group={g}
          expanded={!collapsed.has(g.connectionId)}
          connecting={connecting.has(g.connectionId)}
          activeSavedId={activeSavedId}
          menuId={menu?.query.id}
          renamingId={renaming}
          onToggle={() => toggle(g.connectionId)}
          onOpen={open}
          onMenu={(query, x, y) => setMenu({ query, x, y })}
          onRenameEnd={() => setRenaming(null)}
        />
      ))}
      {menu && (
        <SavedQueryMenu at={menu} onOpen={open} onRename={(q) => setRenaming(q.id)} onClose={closeMenu} />
      )}
    </>
  );
}
