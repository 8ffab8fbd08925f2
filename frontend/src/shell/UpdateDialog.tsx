import { formatUpdateDate } from './updateOffer';
import { UpdateFrame } from './UpdateFrame';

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
  return (
    <UpdateFrame
      titleId="update-title"
      title="Nova atualização disponível"
      subtitle={`QuenfelDb ${version}${date !== '' ? ` · ${formatUpdateDate(date)}` : ''}`}
      badge={mandatory && <span className="update-badge">Obrigatória</span>}
      onAway={mandatory ? null : onDismiss}
    >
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
    </UpdateFrame>
  );
}
