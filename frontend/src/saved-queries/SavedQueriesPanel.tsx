import { BookMarked, ChevronDown, ChevronRight, PanelRightClose, Search, X } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { useSavedQueries } from '../stores/hooks/useSavedQueries';
import { SavedQueryList } from './SavedQueryList';

/** The explorer at the window's right edge; its state starts afresh at every start. */
export function SavedQueriesPanel() {
  const saved = useSavedQueries();
  const [open, setOpen] = useState(true);
  const [expanded, setExpanded] = useState(true);
  const [filterOpen, setFilterOpen] = useState(false);
  const [filter, setFilter] = useState('');
  const filterInput = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (filterOpen) filterInput.current?.focus();
  }, [filterOpen]);

  if (!open) {
    return (
      <aside className="saved-panel closed">
        <button type="button" className="saved-panel-open" title="Open saved queries" onClick={() => setOpen(true)}>
          <BookMarked size={16} />
        </button>
      </aside>
    );
  }

  const Chevron = expanded ? ChevronDown : ChevronRight;
  return (
    <aside className="saved-panel">
      <div className="saved-panel-header">
        <span className="saved-panel-title">Explorer</span>
        <button type="button" className="saved-panel-icon" title="Close panel" onClick={() => setOpen(false)}>
          <PanelRightClose size={14} />
        </button>
      </div>
      {filterOpen && (
        <div className="saved-filter animate-fade-in">
          <Search size={12} />
          <input
            ref={filterInput}
            placeholder="Filter..."
            value={filter}
            onChange={(e) => setFilter(e.target.value)}
          />
          <button
            type="button"
            className="saved-panel-icon"
            onClick={() => {
              setFilter('');
              setFilterOpen(false);
            }}
          >
            <X size={12} />
          </button>
        </div>
      )}
      <div className="saved-section" onClick={() => setExpanded((e) => !e)}>
        <Chevron size={12} />
        <span className="saved-section-label">Saved Queries</span>
        {saved.length > 0 && <span className="saved-section-count">{saved.length}</span>}
        {!filterOpen && (
          <button
            type="button"
            className="saved-section-filter"
            title="Filter"
            onClick={(e) => {
              e.stopPropagation();
              setFilterOpen(true);
            }}
          >
            <Search size={11} />
          </button>
        )}
      </div>
      {expanded && (
        <div className="saved-scroll">
          <SavedQueryList filter={filter} />
        </div>
      )}
    </aside>
  );
}
