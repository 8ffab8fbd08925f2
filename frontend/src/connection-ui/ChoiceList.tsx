export interface Choice {
  value: string;
  label: string;
}

/**
 * A select that shows `value`, or `fallback` while the member is absent. A value
 * outside the list (left by another kind) matches no option and is kept as it is.
 */
export function ChoiceList({
  id,
  value,
  fallback,
  choices,
  onChoose,
}: {
  id?: string;
  value: string | undefined;
  fallback: string;
  choices: readonly Choice[];
  onChoose(value: string): void;
}) {
  const shown = value ?? fallback;
  const known = choices.some((c) => c.value === shown);
  return (
    <select id={id} className="dlg-input dlg-select" value={shown} onChange={(e) => onChoose(e.target.value)}>
      {!known && <option value={shown} hidden />}
      {choices.map((c) => (
        <option key={c.value} value={c.value}>
          {c.label}
        </option>
      ))}
    </select>
  );
}
