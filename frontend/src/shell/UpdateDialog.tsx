import '../styles/update.css';
import { RefreshCw } from 'lucide-react';
import { useEffect } from 'react';
import { formatUpdateDate } from './updateOffer';

interface Props {
  version: string;
  date: string;
  body: string;
  mandatory: boolean;
  downloading: boolean;
  progress: number;
  error: string | null;
  onDismiss(): void;
  onUpdate(): void;
}

/** The offer of a newer version; a mandatory one cannot be put off. */
export function UpdateDialog({ version, date, body, mandatory, downloading, progress, error, onDismiss, onUpdate }: Props) {
  useEffect(() => {
    if (mandatory) return undefined;
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onDismiss();
    };
    // Captured: the key counts wherever the focus is, even in a field that keeps it to itself.
    document.addEventListener('keydown', onKey, true);
    return () => document.removeEventListener('keydown', onKey, true);
  }, [mandatory, onDismiss]);

  return (
    <div
      className="update-layer"
      onMouseDown={(e) => {
        if (!mandatory && e.target === e.currentTarget) onDismiss();
      }}
    >
      <div className="update-panel" role="dialog" aria-modal="true" aria-labelledby="update-title">
        <header className="update-header">
          <div className="update-tile">
            <RefreshCw size={18} />
          </div>
          <div className="update-heading">
            <h2 id="update-title" className="update-title">
              Nova atualização disponível
            </h2>
            <div className="update-subtitle">
              {`QuenfelDb ${version}`}
              {date !== '' && ` · ${formatUpdateDate(date)}`}
            </div>
          </div>
          {mandatory && <span className="update-badge">Obrigatória</span>}
        </header>
        {body !== '' && <div className="update-notes">{body}</div>}
        {downloading && (
          <div className="update-progress">
            <div className="update-progress-line">
              <span>Baixando...</span>
              <span className="update-progress-value">{progress}%</span>
            </div>
            <div className="update-progress-track">
              <div className="update-progress-fill" style={{ width: `${Math.min(progress, 100)}%` }} />
            </div>
          </div>
        )}
        {error !== null && <div className="update-error">{error}</div>}
        <footer className="update-footer">
          {!mandatory && (
            <button type="button" className="update-later" disabled={downloading} onClick={onDismiss}>
              Agora não
            </button>
          )}
          <button
            type="button"
            className={mandatory ? 'update-accept mandatory' : 'update-accept'}
            disabled={downloading}
            onClick={onUpdate}
          >
            {downloading ? 'Baixando...' : 'Atualizar agora'}
          </button>
        </footer>
      </div>
    </div>
  );
}
