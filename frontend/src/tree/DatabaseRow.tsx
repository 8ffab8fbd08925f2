import { ChevronDown, ChevronRight, ChevronsDown, ChevronsUp, Database } from 'lucide-react';
import type { MouseEvent } from 'react';
import type { DatabaseNode } from '../stores/schemaStore';

interface Props {
  node: DatabaseNode;
  open: boolean;
  onClick(): void;
  onExpandAll(): void;
  onCollapseAll(): void;
  onMenu(event: MouseEvent): void;
}

export function DatabaseRow({ node, open, onClick, onExpandAll, onCollapseAll, onMenu }: Props) {
  const Chevron = open ? ChevronDown : ChevronRight;
  const canExpandAll = node.isExpanded && (node.children?.length ?? 0) > 0;
  const stop = (action: () => void) => (e: MouseEvent) => {
    e.stopPropagation();
    action();
  };
  return (
    <div className="tree-row tree-database" onClick={onClick} onContextMenu={onMenu} data-database={node.name}>
      {node.isLoading ? <span className="tree-spinner" /> : <Chevron size={14} className="tree-chevron" />}
      <Database size={14} className="tree-icon-database" />
      <span className="tree-name">{node.name}</span>
      {canExpandAll && (
        <span className="tree-row-buttons">
          <button type="button" title="Expandir todas as tabelas" onClick={stop(onExpandAll)}>
            <ChevronsDown size={12} />
          </button>
          <button type="button" title="Recolher todas as tabelas" onClick={stop(onCollapseAll)}>
            <ChevronsUp size={12} />
          </button>
        </span>
      )}
    </div>
  );
}
