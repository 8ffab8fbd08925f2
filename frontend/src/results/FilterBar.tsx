import { Plus, SlidersHorizontal } from 'lucide-react';
import type { FilterRow } from '../stores/tabStore';
import type { ColumnInfo, FilterCondition } from '../stores/types';
import { FilterBarRow } from './FilterBarRow';
import { newFilterRow, toFilterConditions } from './filters';

interface Props {
  columns: readonly ColumnInfo[];
  rows: readonly FilterRow[];
  onChange(rows: FilterRow[]): void;
  onApply(conditions: FilterCondition[]): void;
  onClear(): void;
}

export function FilterBar({ columns, rows, onChange, onApply, onClear }: Props) {
  const apply = () => onApply(toFilterConditions(rows));
  const clear = () => {
    onChange([]);
    onClear();
  };
  const add = () => onChange([...rows, newFilterRow(columns, 'AND')]);
  const update = (id: string, change: Partial<FilterRow>) =>
    onChange(rows.map((r) => (r.id === id ? { ...r, ...change } : r)));
  const remove = (id: string) => {
    const left = rows.filter((r) => r.id !== id);
    if (left.length === 0) clear();
    else onChange(left);
  };

  return (
    <div className="filter-bar">
      <div className="filter-bar-header">
        <SlidersHorizontal size={12} />
        <span className="filter-bar-title">Filters</span>
        {rows.length > 0 && (
          <span className="filter-bar-count">
            {rows.length} condition{rows.length > 1 ? 's' : ''}
          </span>
        )}
        <div className="toolbar-spacer" />
        {rows.length > 0 && (
          <button type="button" className="filter-clear" onClick={clear}>
            Clear all
          </button>
        )}
        <button type="button" className="filter-apply" disabled={rows.length === 0} onClick={apply}>
          Apply
        </button>
      </div>
      {rows.length === 0 ? (
        <div className="filter-empty">
          No filters yet —{' '}
          <button type="button" className="filter-link" onClick={add}>
            add one
          </button>
        </div>
      ) : (
        rows.map((row, i) => (
          <FilterBarRow
            key={row.id}
            row={row}
            first={i === 0}
            columns={columns}
            onChange={(change) => update(row.id, change)}
            onRemove={() => remove(row.id)}
            onEnter={apply}
          />
        ))
      )}
      <div className="filter-footer">
        <button type="button" className="filter-add" onClick={add}>
          <span className="filter-add-box">
            <Plus size={10} />
          </span>
          Add filter
        </button>
      </div>
    </div>
  );
}
