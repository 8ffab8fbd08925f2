import { Plus } from 'lucide-react';
import { useCallback, useState } from 'react';
import { ConnectionDialog } from '../connection-ui/ConnectionDialog';
import { ConnectionList } from '../connection-ui/ConnectionList';
import type { ConnectionConfig } from '../stores/types';
import { ConnectionTrees } from './ConnectionTrees';

interface DialogRequest {
  /** Each opening starts the dialog afresh. */
  key: number;
  profile?: ConnectionConfig;
}

export function Sidebar() {
  const [dialog, setDialog] = useState<DialogRequest | null>(null);
  const openDialog = useCallback((profile?: ConnectionConfig) => {
    setDialog((d) => ({ key: (d?.key ?? 0) + 1, ...(profile ? { profile } : {}) }));
  }, []);
  const closeDialog = useCallback(() => setDialog(null), []);

  return (
    <aside className="sidebar">
      <div className="sidebar-heading">
        <span className="sidebar-title">Connections</span>
        <button type="button" className="sidebar-new" title="New Connection" onClick={() => openDialog()}>
          <Plus size={14} />
        </button>
      </div>
      <ConnectionList onEdit={openDialog} />
      <ConnectionTrees />
      {dialog && (
        <ConnectionDialog key={dialog.key} onClose={closeDialog} {...(dialog.profile ? { profile: dialog.profile } : {})} />
      )}
    </aside>
  );
}
