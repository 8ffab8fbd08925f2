import { Search, X } from 'lucide-react';

export function TreeSearch({ value, onChange }: { value: string; onChange(text: string): void }) {
  return (
    <div className="tree-search">
      <Search size={12} className="tree-search-icon" />
      <input
        className="tree-search-input"
        value={value}
        placeholder={'Search tables & columns\u2026'}
        spellCheck={false}
        onChange={(e) => onChange(e.target.value)}
      />
      {value !== '' && (
        <button type="button" className="tree-search-clear" title="Clear search" onClick={() => onChange('')}>
          <X size={12} />
        </button>
      )}
    </div>
  );
}
