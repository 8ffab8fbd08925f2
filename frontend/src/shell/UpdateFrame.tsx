import '../styles/update.css';
import { RefreshCw } from 'lucide-react';
import { useEffect, type ReactNode } from 'react';

interface Props {
  titleId: string;
  title: string;
  subtitle: ReactNode;
  badge?: ReactNode;
  /** Escape and a press on the layer call it; null when the dialog cannot be put away. */
  onAway: (() => void) | null;
  children: ReactNode;
}

/** The layer, panel and header that the update's dialogs share. */
export function UpdateFrame({ titleId, title, subtitle, badge, onAway, children }: Props) {
  useEffect(() => {
    if (!onAway) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onAway();
    };
    // Captured: the key counts wherever the focus is, even in a field that keeps it to itself.
    document.addEventListener('keydown', onKey, true);
    return () => document.removeEventListener('keydown', onKey, true);
  }, [onAway]);

  return (
    <div
      className="update-layer"
      onMouseDown={(e) => {
        if (onAway && e.target === e.currentTarget) onAway();
      }}
    >
      <div className="update-panel" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <header className="update-header">
          <div className="update-tile">
            <RefreshCw size={18} />
          </div>
          <div className="update-heading">
            <h2 id={titleId} className="update-title">
              {title}
            </h2>
            <div className="update-subtitle">{subtitle}</div>
          </div>
          {badge}
        </header>
        {children}
      </div>
    </div>
  );
}
