interface Props {
  on: boolean;
  disabled: boolean;
  title: string;
  onChange(on: boolean): void;
}

export function NullSwitch({ on, disabled, title, onChange }: Props) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      className={`null-switch${on ? ' on' : ''}`}
      title={title}
      disabled={disabled}
      onClick={() => {
        if (!disabled) onChange(!on);
      }}
    >
      <span className="null-switch-knob" />
    </button>
  );
}
