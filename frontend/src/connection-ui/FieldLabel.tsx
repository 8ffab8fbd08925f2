export function FieldLabel({ text, note, htmlFor }: { text: string; note?: string; htmlFor?: string }) {
  return (
    <label className="dlg-label" htmlFor={htmlFor}>
      {text}
      {note !== undefined && <span className="dlg-label-note"> ({note})</span>}
    </label>
  );
}
