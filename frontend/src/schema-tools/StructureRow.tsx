import { Columns3, GripVertical, KeyRound, RotateCcw, Trash2 } from 'lucide-react';
import { isNewColumn, type EditableColumn } from './alter';
import { ChangeBadge } from './ChangeBadge';
import { NullSwitch } from './NullSwitch';
import { rowState } from './structureRows';

interface Props {
  row: EditableColumn;
  kind: string;
  typesListId: string;
  onChange(patch: Partial<EditableColumn>): void;
  onRemove(): void;
  onRestore(): void;
}

const SQLITE_TYPE_NOTE = "SQLite doesn't support modifying column types";

export function StructureRow({ row, kind, typesListId, onChange, onRemove, onRestore }: Props) {
  const dropped = row.deleted;
  const sqliteLoaded = kind === 'sqlite' && !isNewColumn(row);
  return (
    <div className={`se-row state-${rowState(row)}`} data-row-id={row.id}>
      <span className="se-grip">
        <GripVertical size={12} />
      </span>
      <span className="se-key">
        {row.isPrimaryKey ? <KeyRound size={12} className="tree-icon-key" /> : <Columns3 size={12} className="tree-icon-column" />}
      </span>
      <input
        id={`col-name-${row.id}`}
        className={`se-input mono${dropped ? ' struck' : ''}`}
        spellCheck={false}
        placeholder="column_name"
        value={row.name}
        disabled={dropped}
        onChange={(e) => onChange({ name: e.target.value })}
      />
      <input
        className="se-input mono se-type"
        spellCheck={false}
        list={typesListId}
        placeholder="type"
        value={row.type}
        disabled={dropped || sqliteLoaded}
        {...(kind === 'sqlite' && !isNewColumn(row) ? { title: SQLITE_TYPE_NOTE } : {})}
        onChange={(e) => onChange({ type: e.target.value })}
      />
      <span className="se-null">
        <NullSwitch
          on={row.notNull}
          disabled={dropped}
          title={row.notNull ? 'Nullable (click to allow NULL)' : 'Not nullable (click to require NOT NULL)'}
          onChange={(notNull) => onChange({ notNull })}
        />
      </span>
      <input
        className="se-input mono se-default"
        spellCheck={false}
        placeholder="NULL"
        value={row.defaultValue}
        disabled={dropped}
        onChange={(e) => onChange({ defaultValue: e.target.value })}
      />
      <span className="se-badge">
        <ChangeBadge row={row} />
      </span>
      <span className="se-action">
        {dropped ? (
          <button type="button" title="Restore column" onClick={onRestore}>
            <RotateCcw size={13} />
          </button>
        ) : (
          <button type="button" title={isNewColumn(row) ? 'Remove' : 'Mark column for drop'} onClick={onRemove}>
            <Trash2 size={13} />
          </button>
        )}
      </span>
    </div>
  );
}
