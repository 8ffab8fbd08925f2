import { Terminal } from 'lucide-react';

export function EmptyState({ message }: { message: string }) {
  return (
    <div className="results-placeholder">
      <Terminal size={32} className="results-empty-icon" />
      <span className="results-empty-label">{message}</span>
    </div>
  );
}
