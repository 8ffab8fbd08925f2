import { UpdateFrame } from './UpdateFrame';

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
  return (
    <UpdateFrame titleId="restart-title" title="Atualização instalada" subtitle={`QuenfelDb ${version}`} onAway={onLater}>
      <p className="update-question">
        A nova versão entra em uso quando o QuenfelDb reiniciar. Ao reiniciar agora, as edições não salvas e os textos
        das abas serão perdidos.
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
    </UpdateFrame>
  );
}
