import { Check } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useSavedQueryStore, type SavedQuery } from '../stores/savedQueryStore';

/** Renames in place: Enter, leaving the field or the button confirm; Escape cancels. */
export function SavedQueryRenameInput({ query, onEnd }: { query: SavedQuery; onEnd(): void }) {
  const [name, setName] = useState(query.name);
  const input = useRef<HTMLInputElement>(null);
  const ended = useRef(false);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);

  const end = (confirm: boolean) => {
    if (ended.current) return;
    ended.current = true;
    const trimmed = name.trim();
    if (confirm && trimmed !== '' && trimmed !== query.name) {
      void useSavedQueryStore.getState().renameQuery(query.id, trimmed);
    }
    onEnd();
  };

  return (
    <div className="saved-rename">
      <input
        ref={input}
        value={name}
        onChange={(e) => setName(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') end(true);
          else if (e.key === 'Escape') end(false);
        }}
        onBlur={() => end(true)}
      />
      <button type="button" onMouseDown={(e) => e.preventDefault()} onClick={() => end(true)}>
        <Check size={12} />
      </button>
    </div>
  );
}
