import { Check } from 'lucide-react';

interface Props {
  checked: boolean;
  indeterminate?: boolean;
  onChange(): void;
  title: string;
}

export function GridCheckbox({ checked, indeterminate = false, onChange, title }: Props) {
  const on = checked || indeterminate;
  return (
    <label className={on ? 'grid-checkbox on' : 'grid-checkbox'} title={title} onMouseDown={(e) => e.stopPropagation()}>
      <input type="checkbox" className="visually-hidden" checked={checked} aria-label={title} onChange={onChange} />
      {checked ? <Check size={11} strokeWidth={3} /> : indeterminate ? <span className="grid-checkbox-bar" /> : null}
    </label>
  );
}
