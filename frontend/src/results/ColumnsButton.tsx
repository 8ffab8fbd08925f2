import { Columns3 } from 'lucide-react';
import { useState } from 'react';
import { EditColumnsDialog } from '../schema-tools/EditColumnsDialog';
import { useActiveConfigs } from '../stores/hooks/useActiveConfigs';
import { useTabStore, type Tab } from '../stores/tabStore';

/** The toolbar's "Columns" button and the column editor it opens for a table tab. */
export function ColumnsButton({ tab }: { tab: Tab }) {
  const [open, setOpen] = useState(false);
  const kind = useActiveConfigs()[tab.connectionId]?.driver ?? '';
  const { id, database, tableName } = tab;
  return (
    <>
      <button type="button" className="toolbar-button" title="Edit columns" onClick={() => setOpen(true)}>
        <Columns3 size={13} />
        <span>Columns</span>
      </button>
      {open && tab.mode === 'table' && database && tableName && (
        <EditColumnsDialog
          connectionId={tab.connectionId}
          database={database}
          tableName={tableName}
          kind={kind}
          columns={tab.result?.columns ?? []}
          onClose={() => setOpen(false)}
          onChanged={() => void useTabStore.getState().refreshTableTab(id)}
        />
      )}
    </>
  );
}
