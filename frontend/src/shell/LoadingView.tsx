export function LoadingView() {
  return (
    <div className="loading-view">
      <div className="loading-spinner" />
      <div className="loading-text">Loading...</div>
    </div>
  );
}
