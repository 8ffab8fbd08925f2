import { Info } from 'lucide-react';
import { typeOptions } from './editColumns';
import { NullDefaultFields } from './NullDefaultFields';

export interface ModifyForm {
  name: string;
  type: string;
  nullable: boolean;
  defaultText: string;
  note: string | null;
  /** The catalogue has not answered yet; the fields wait for it. */
  waiting: boolean;
}

interface Props {
  form: ModifyForm;
  onChange(patch: Partial<ModifyForm>): void;
  onCancel(): void;
  onApply(): void;
}

export function ModifyTypePanel({ form, onChange, onCancel, onApply }: Props) {
  return (
    <div className="ec-panel">
      <div className="ec-caption">Modify type</div>
      {form.waiting ? (
        <div className="ec-note">
          <span className="st-spinner" />
          {"Reading the column's type\u2026"}
        </div>
      ) : (
        form.note !== null && (
          <div className="ec-note">
            <Info size={12} />
            {form.note}
          </div>
        )
      )}
      <div className="ec-panel-row">
        <select
          className="ec-select mono"
          aria-label="Type"
          disabled={form.waiting}
          value={form.type}
          onChange={(e) => onChange({ type: e.target.value })}
        >
          {typeOptions(form.type).map((o) => (
            <option key={o.value} value={o.value}>
              {o.label}
            </option>
          ))}
        </select>
        <input
          className="ec-field ec-custom mono"
          placeholder="Custom type"
          spellCheck={false}
          disabled={form.waiting}
          value={form.type}
          onChange={(e) => onChange({ type: e.target.value })}
        />
        <NullDefaultFields
          nullable={form.nullable}
          defaultText={form.defaultText}
          disabled={form.waiting}
          onChange={onChange}
        />
      </div>
      <div className="ec-panel-buttons">
        <button type="button" className="ec-small-button" onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="ec-small-button primary" disabled={form.waiting} onClick={onApply}>
          Apply Change
        </button>
      </div>
    </div>
  );
}
