import { CircleAlert, Pencil, Plug, Trash2, Unplug } from 'lucide-react';
import type { CSSProperties } from 'react';
import type { ConnectionConfig } from '../stores/types';
import { KindIcon } from './KindIcon';
import { LatencyBadge } from './LatencyBadge';
import { listKindOf } from './listKinds';
import { rowAddress } from './profileGroups';

export interface RowActions {
  connect(profile: ConnectionConfig): void;
  disconnect(id: string): void;
  focus(profile: ConnectionConfig): void;
  edit(profile: ConnectionConfig): void;
  remove(profile: ConnectionConfig): void;
}

export const SECRET_WRITE_FAILED = 'Credentials not stored: ';

export interface RowProps {
  profile: ConnectionConfig;
  isOpen: boolean;
  isFocused: boolean;
  isConnecting: boolean;
  latency: number | undefined;
  connectError: string | undefined;
  secretError: string | undefined;
  actions: RowActions;
}

export function ConnectionRow({
  profile,
  isOpen,
  isFocused,
  isConnecting,
  latency,
  connectError,
  secretError,
  actions,
}: RowProps) {
  const kind = listKindOf(profile.driver);
  const address = rowAddress(profile);
  const state = isFocused ? 'focused' : isOpen ? 'open' : 'closed';
  const onText = () => (isOpen ? actions.focus(profile) : actions.connect(profile));

  return (
    <div className={`conn-row ${state}`} data-profile-id={profile.id}>
      <div className={`conn-tile${isOpen ? ' open' : ''}`} style={{ '--kind': kind.colour } as CSSProperties}>
        <KindIcon icon={kind.icon} size={14} />
      </div>
      <div className="conn-text" onClick={onText}>
        <div className="conn-title">
          <span className="conn-name">{profile.name}</span>
          {isOpen && <span className="conn-open-dot" />}
          {isOpen && latency !== undefined && <LatencyBadge ms={latency} />}
        </div>
        <div className="conn-address">
          {'uri' in address ? (
            <span className="conn-uri">{address.uri}</span>
          ) : (
            <>
              {address.address}
              {address.database !== undefined && <span className="conn-database"> / {address.database}</span>}
            </>
          )}
        </div>
        {connectError !== undefined && (
          <div className="conn-problem conn-connect-error" title={connectError}>
            <CircleAlert size={11} />
            <span>{connectError}</span>
          </div>
        )}
        {secretError !== undefined && (
          <div className="conn-problem conn-secret-error" title={SECRET_WRITE_FAILED + secretError}>
            <CircleAlert size={11} />
            <span>
              {SECRET_WRITE_FAILED}
              {secretError}
            </span>
          </div>
        )}
      </div>
      <div className="conn-actions">
        {isOpen ? (
          <button type="button" className="conn-action danger" title="Disconnect" onClick={() => actions.disconnect(profile.id)}>
            <Unplug size={14} />
          </button>
        ) : (
          <button
            type="button"
            className="conn-action success"
            title="Connect"
            disabled={isConnecting}
            onClick={() => actions.connect(profile)}
          >
            <Plug size={14} />
          </button>
        )}
        <button type="button" className="conn-action" title="Edit" onClick={() => actions.edit(profile)}>
          <Pencil size={14} />
        </button>
        <button type="button" className="conn-action danger" title="Remove" onClick={() => actions.remove(profile)}>
          <Trash2 size={14} />
        </button>
      </div>
    </div>
  );
}
