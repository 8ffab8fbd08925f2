import { Plus } from 'lucide-react';
import { useMemo } from 'react';
import { useActiveIds } from '../stores/hooks/useActiveIds';
import { useConnectErrors } from '../stores/hooks/useConnectErrors';
import { useFocusedId } from '../stores/hooks/useFocusedId';
import { useIsConnecting } from '../stores/hooks/useIsConnecting';
import { useSaved } from '../stores/hooks/useSaved';
import { useSecretWriteErrors } from '../stores/hooks/useSecretWriteErrors';
import type { ConnectionConfig } from '../stores/types';
import { connectProfile, disconnectProfile, focusProfile, removeProfile } from './connectionActions';
import { ConnectionGroup } from './ConnectionGroup';
import { ConnectionRow, type RowActions, type RowProps } from './ConnectionRow';
import { groupProfiles } from './profileGroups';
import { useTrackLatency } from './useTrackLatency';

export function ConnectionList({ onEdit }: { onEdit(profile: ConnectionConfig): void }) {
  const saved = useSaved();
  const activeIds = useActiveIds();
  const focusedId = useFocusedId();
  const isConnecting = useIsConnecting();
  const connectErrors = useConnectErrors();
  const secretErrors = useSecretWriteErrors();
  const latency = useTrackLatency(activeIds);
  const { ungrouped, groups } = useMemo(() => groupProfiles(saved), [saved]);

  const actions: RowActions = useMemo(
    () => ({
      connect: (p) => void connectProfile(p),
      disconnect: (id) => void disconnectProfile(id),
      focus: focusProfile,
      edit: onEdit,
      remove: (p) => void removeProfile(p),
    }),
    [onEdit],
  );

  if (saved.length === 0) {
    return (
      <div className="conn-empty">
        <div className="conn-empty-tile">
          <Plus size={16} />
        </div>
        <div className="conn-empty-title">No connections</div>
        <div className="conn-empty-hint">Add your first connection to get started</div>
      </div>
    );
  }

  const rowProps = (profile: ConnectionConfig): RowProps => ({
    profile,
    isOpen: activeIds.includes(profile.id),
    isFocused: profile.id === focusedId,
    isConnecting,
    latency: latency[profile.id],
    connectError: connectErrors[profile.id],
    secretError: secretErrors[profile.id],
    actions,
  });

  return (
    <div className="conn-list">
      {ungrouped.map((p) => (
        <ConnectionRow key={p.id} {...rowProps(p)} />
      ))}
      {groups.map((g) => (
        <ConnectionGroup key={g.label} label={g.label} profiles={g.profiles} rowProps={rowProps} />
      ))}
    </div>
  );
}
