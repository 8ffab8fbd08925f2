import { Database } from 'lucide-react';
import { useSchemas } from '../stores/hooks/useSchemas';
import { pickedDatabase } from '../stores/pickedDatabase';
import { useTabStore, type Tab } from '../stores/tabStore';

const NO_DATABASE = '-- database --';

/** The database the tab's runs, completions and saves use; shown once the connection's databases are listed. */
export function DatabasePicker({ tab }: { tab: Tab }) {
  const nodes = useSchemas()[tab.connectionId]?.nodes ?? [];
  if (nodes.length === 0) return null;
  const shown = pickedDatabase(tab.database, nodes.map((n) => n.name));
  return (
    <label className="database-picker">
      <Database size={12} />
      <select
        value={shown ?? ''}
        onChange={(e) => useTabStore.getState().setTabDatabase(tab.id, e.target.value)}
      >
        <option value="">{NO_DATABASE}</option>
        {nodes.map((n) => (
          <option key={n.name} value={n.name}>
            {n.name}
          </option>
        ))}
      </select>
    </label>
  );
}
