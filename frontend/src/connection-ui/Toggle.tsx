/** A pill switch; only the pill reacts to clicks. */
export function Toggle({
  on,
  onFlip,
  tone,
  label,
}: {
  on: boolean;
  onFlip(): void;
  tone: 'accent' | 'green' | 'amber';
  label: string;
}) {
  return (
    <button
      type="button"
      role="switch"
      aria-checked={on}
      aria-label={label}
      className={`dlg-toggle tone-${tone}${on ? ' on' : ''}`}
      onClick={onFlip}
    >
      <span className="dlg-toggle-knob" />
    </button>
  );
}
