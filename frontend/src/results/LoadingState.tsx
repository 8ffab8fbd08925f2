export function LoadingState({ label }: { label: string }) {
  return (
    <div className="results-placeholder">
      <div className="results-spinner" />
      <span className="results-loading-label">{label}</span>
    </div>
  );
}
