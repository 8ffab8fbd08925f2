import { ChevronDown, ChevronRight, Folder } from 'lucide-react';
import { useState } from 'react';
import type { ConnectionConfig } from '../stores/types';
import { ConnectionRow, type RowProps } from './ConnectionRow';

export function ConnectionGroup({
  label,
  profiles,
  rowProps,
}: {
  label: string;
  profiles: readonly ConnectionConfig[];
  rowProps(profile: ConnectionConfig): RowProps;
}) {
  const [collapsed, setCollapsed] = useState(false);
  return (
    <div className="conn-group">
      <button type="button" className="conn-group-header" onClick={() => setCollapsed((c) => !c)}>
        {collapsed ? <ChevronRight size={12} /> : <ChevronDown size={12} />}
        <Folder size={12} />
        <span className="conn-group-label">{label}</span>
        <span className="conn-group-count">{profiles.length}</span>
      </button>
      {!collapsed && profiles.map((p) => <ConnectionRow key={p.id} {...rowProps(p)} />)}
    </div>
  );
}
