import { Trash2 } from 'lucide-react';
import type { FilterRow } from '../stores/tabStore';
import type { ColumnInfo } from '../stores/types';
import { FILTER_OPERATORS, takesValue } from './filters';

interface Props {
  row: FilterRow;
  first: boolean;
  columns: readonly ColumnInfo[];
  onChange(change: Partial<FilterRow>): void;
  onRemove(): void;
  onEnter(): void;
}

export function FilterBarRow({ row, first, columns, onChange, onRemove, onEnter }: Props) {
  const isOr = row.logic === 'OR';
  return (
    <div className="filter-row">
      <div className="filter-logic-cell">
        {first ? (
          <span className="filter-where">WHERE</span>
        ) : (
          <button
            type="button"
            className={isOr ? 'filter-logic or' : 'filter-logic and'}
            onClick={() => onChange({ logic: isOr ? 'AND' : 'OR' })}
          >
            {isOr ? 'OR' : 'AND'}
          </button>
        )}
      </div>
      <select className="filter-select filter-column" value={row.column} onChange={(e) => onChange({ column: e.target.value })}>
        {columns.map((c, i) => (
          <option key={`${i}:${c.name}`} value={c.name}>
            {c.name}
          </option>
        ))}
      </select>
      <select
        className="filter-select filter-operator"
        value={row.operator}
        onChange={(e) => onChange({ operator: e.target.value, value: '' })}
      >
        {FILTER_OPERATORS.map((o) => (
          <option key={o.value} value={o.value}>
            {o.label}
          </option>
        ))}
      </select>
      {takesValue(row.operator) ? (
        <input
          className="filter-value"
          placeholder="value…"
          value={row.value}
          spellCheck={false}
          onChange={(e) => onChange({ value: e.target.value })}
          onKeyDown={(e) => {
            if (e.key === 'Enter') onEnter();
          }}
        />
      ) : (
        <span className="filter-no-value">no value required</span>
      )}
      <button type="button" className="filter-remove" title="Remove filter" aria-label="Remove filter" onClick={onRemove}>
        <Trash2 size={12} />
      </button>
    </div>
  );
}
