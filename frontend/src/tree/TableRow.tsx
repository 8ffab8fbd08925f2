import { ChevronDown, ChevronRight, Leaf, Table2 } from 'lucide-react';
import type { MouseEvent } from 'react';
import type { TableNode } from '../stores/schemaStore';
import { rowCountText } from './rowCount';

interface Props {
  node: TableNode;
  open: boolean;
  documentMode: boolean;
  onOpen(): void;
  onChevron(): void;
  onMenu(event: MouseEvent): void;
}

export function TableRow({ node, open, documentMode, onOpen, onChevron, onMenu }: Props) {
  const Chevron = open ? ChevronDown : ChevronRight;
  const count = rowCountText(node.tableInfo.rowCount);
  return (
    <div className="tree-row tree-table" onClick={onOpen} onContextMenu={onMenu} data-table={node.name}>
      <span
        className="tree-chevron-button"
        onClick={(e) => {
          e.stopPropagation();
          onChevron();
        }}
      >
        <Chevron size={14} className="tree-chevron" />
      </span>
      {documentMode ? <Leaf size={14} className="tree-icon-leaf" /> : <Table2 size={14} className="tree-icon-table" />}
      <span className="tree-name">{node.name}</span>
      {count !== null && <span className="tree-row-count">{count}</span>}
    </div>
  );
}
