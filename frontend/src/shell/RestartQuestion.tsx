import '../styles/update.css';
import { RefreshCw } from 'lucide-react';
import { useEffect } from 'react';

interface Props {
  version: string;
  restarting: boolean;
  error: string | null;
  onLater(): void;
  onRestart(): void;
}

/**
 * Asks before the restart of an update that was installed after its dialog had
 * been put away: the user went on working, and a restart loses unsaved edits.
 */
export function RestartQuestion({ version, restarting, error, onLater, onRestart }: Props) {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onLater();
    };
    // Captured: the key counts wherever the focus is, even in a field that keeps it to itself.
    document.addEventListener('keydown', onKey, true);
    return () => document.removeEventListener('keydown', onKey, true);
  }, [onLater]);

  return (
    <div
      className="update-layer"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onLater();
      }}
    >
      <div className="update-panel" role="dialog" aria-modal="true" aria-labelledby="restart-title">
        <header className="update-header">
          <div className="update-tile">
            <RefreshCw size={18} />
          </div>
          <div className="update-heading">
            <h2 id="restart-title" className="update-title">
              Atualização instalada
            </h2>
            <div className="update-subtitle">{`QuenfelDb ${version}`}</div>
          </div>
        </header>
        <p className="update-question">
          A nova versão entra em uso quando o QuenfelDb reiniciar. Ao reiniciar agora, as edições não salvas e os
          textos das abas serão perdidos.
        </p>
        {error !== null && <div className="update-error">{error}</div>}
        <footer className="update-footer">
          <button type="button" className="update-later" disabled={restarting} onClick={onLater}>
            Mais tarde
          </button>
          <button type="button" className="update-accept" disabled={restarting} onClick={onRestart}>
            Reiniciar agora
          </button>
        </footer>
      </div>
    </div>
  );
}
