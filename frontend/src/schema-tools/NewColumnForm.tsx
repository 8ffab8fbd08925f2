import { COLUMN_TYPES } from './columnQueue';
import { NullDefaultFields } from './NullDefaultFields';

export interface NewColumnFields {
  name: string;
  dataType: string;
  nullable: boolean;
  defaultText: string;
}

export const NEW_COLUMN: NewColumnFields = { name: '', dataType: 'VARCHAR(255)', nullable: true, defaultText: '' };

interface Props {
  fields: NewColumnFields;
  onChange(patch: Partial<NewColumnFields>): void;
  onAdd(): void;
  onClose(): void;
}

export function NewColumnForm({ fields, onChange, onAdd, onClose }: Props) {
  const empty = fields.name.trim() === '';
  return (
    <div className="ec-panel ec-new-form">
      <div className="ec-caption">New Column</div>
      <div className="ec-panel-row">
        <input
          className="ec-field ec-new-name-input mono"
          autoFocus
          placeholder="column_name"
          spellCheck={false}
          value={fields.name}
          onChange={(e) => onChange({ name: e.target.value })}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !empty) onAdd();
            else if (e.key === 'Escape') {
              e.stopPropagation();
              onClose();
            }
          }}
        />
        <select
          className="ec-select mono"
          aria-label="Type"
          value={fields.dataType}
          onChange={(e) => onChange({ dataType: e.target.value })}
        >
          {COLUMN_TYPES.map((t) => (
            <option key={t} value={t}>
              {t}
            </option>
          ))}
        </select>
        <NullDefaultFields nullable={fields.nullable} defaultText={fields.defaultText} onChange={onChange} />
      </div>
      <div className="ec-panel-buttons">
        <button type="button" className="ec-small-button" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="ec-small-button add" disabled={empty} onClick={onAdd}>
          Add Column
        </button>
      </div>
    </div>
  );
}
