interface Props {
  nullable: boolean;
  defaultText: string;
  /** Holds the Default field while the form waits. */
  disabled?: boolean;
  onChange(patch: { nullable?: boolean; defaultText?: string }): void;
}

/** The Nullable box and the Default field of a column form. */
export function NullDefaultFields({ nullable, defaultText, disabled = false, onChange }: Props) {
  return (
    <>
      <label className="ec-check">
        <input type="checkbox" checked={nullable} onChange={(e) => onChange({ nullable: e.target.checked })} />
        Nullable
      </label>
      <label className="ec-labelled">
        Default
        <input
          className="ec-field ec-default mono"
          placeholder="none"
          spellCheck={false}
          disabled={disabled}
          value={defaultText}
          onChange={(e) => onChange({ defaultText: e.target.value })}
        />
      </label>
    </>
  );
}
