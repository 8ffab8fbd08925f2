import { Columns3, KeyRound } from 'lucide-react';
import type { ColumnNode } from '../stores/schemaStore';

export function ColumnRow({ node, nameHit, typeHit }: { node: ColumnNode; nameHit: boolean; typeHit: boolean }) {
  return (
    <div className="tree-row tree-column" data-column={node.name}>
      <span className="tree-blank" />
      {node.columnInfo.isPrimaryKey ? (
        <KeyRound size={12} className="tree-icon-key" />
      ) : (
        <Columns3 size={12} className="tree-icon-column" />
      )}
      <span className={`tree-name${nameHit ? ' hit' : ''}`}>{node.name}</span>
      <span className={`tree-type${typeHit ? ' hit' : ''}`}>{node.columnInfo.dataType}</span>
    </div>
  );
}
