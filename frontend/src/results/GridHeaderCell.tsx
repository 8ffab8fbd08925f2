import { useState } from 'react';
import type { ColumnInfo } from '../stores/types';
import { dragWidth } from './columnLayout';

interface Props {
  column: ColumnInfo;
  colIdx: number;
  width: number;
  onSelectColumn(colIdx: number, shift: boolean): void;
  onResize(width: number): void;
  onMenu(x: number, y: number): void;
}

export function GridHeaderCell({ column, colIdx, width, onSelectColumn, onResize, onMenu }: Props) {
  const [resizing, setResizing] = useState(false);

  const startResize = (event: React.MouseEvent) => {
    event.preventDefault();
    event.stopPropagation();
    const startX = event.clientX;
    const body = document.body.style;
    const saved = { cursor: body.cursor, userSelect: body.userSelect };
    body.cursor = 'col-resize';
    body.userSelect = 'none';
    setResizing(true);
    const onMove = (e: MouseEvent) => onResize(dragWidth(width, e.clientX - startX));
    const onUp = () => {
      window.removeEventListener('mousemove', onMove);
      body.cursor = saved.cursor;
      body.userSelect = saved.userSelect;
      setResizing(false);
    };
    window.addEventListener('mousemove', onMove);
    window.addEventListener('mouseup', onUp, { once: true });
  };

  return (
    <th
      className="grid-th"
      data-col-idx={colIdx}
      onContextMenu={(e) => {
        e.preventDefault();
        onMenu(e.clientX, e.clientY);
      }}
    >
      <span
        className="grid-th-text"
        title="Select column"
        onMouseDown={(e) => {
          if (e.button === 0) onSelectColumn(colIdx, e.shiftKey);
        }}
      >
        {column.name === '' ? <span className="grid-th-unnamed">(sem nome)</span> : <span className="grid-th-name">{column.name}</span>}
        <span className="grid-th-type">{column.dataType}</span>
        {column.isPrimaryKey && <span className="pk-badge">PK</span>}
      </span>
      <div className={resizing ? 'column-resizer resizing' : 'column-resizer'} onMouseDown={startResize} />
    </th>
  );
}
