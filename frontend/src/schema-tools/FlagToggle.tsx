import { Check } from 'lucide-react';

export type FlagKind = 'nn' | 'pk' | 'ai' | 'uq';

interface Props {
  kind: FlagKind;
  on: boolean;
  disabled: boolean;
  title: string;
  onToggle(): void;
}

export function FlagToggle({ kind, on, disabled, title, onToggle }: Props) {
  return (
    <button
      type="button"
      className={`flag-toggle flag-${kind}${on ? ' on' : ''}`}
      title={title}
      aria-pressed={on}
      disabled={disabled}
      onClick={() => {
        if (!disabled) onToggle();
      }}
    >
      {on && <Check size={12} strokeWidth={3} />}
    </button>
  );
}
