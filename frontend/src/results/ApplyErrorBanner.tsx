export function ApplyErrorBanner({ text, onDismiss }: { text: string; onDismiss(): void }) {
  return (
    <div className="apply-error" role="alert">
      <span className="apply-error-label">Error:</span>
      <span className="apply-error-text">{text}</span>
      <button type="button" className="apply-error-dismiss" aria-label="Dismiss error" onClick={onDismiss}>
        ✕
      </button>
    </div>
  );
}
