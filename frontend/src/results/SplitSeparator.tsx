import { useRef, useState, type RefObject } from 'react';
import { useLayoutStore } from '../stores/layoutStore';

interface Props {
  container: RefObject<HTMLDivElement | null>;
  onDragging(dragging: boolean): void;
}

/** The bar between the query editor and its results; dragging sets the editor's share. */
export function SplitSeparator({ container, onDragging }: Props) {
  const [dragging, setDragging] = useState(false);
  const active = useRef(false);

  const onMouseDown = (event: React.MouseEvent) => {
    event.preventDefault();
    if (active.current) return;
    active.current = true;
    const body = document.body.style;
    const saved = { cursor: body.cursor, userSelect: body.userSelect };
    body.cursor = 'row-resize';
    body.userSelect = 'none';
    setDragging(true);
    onDragging(true);
    const onMove = (e: MouseEvent) => {
      const box = container.current?.getBoundingClientRect();
      if (!box || box.height <= 0) return;
      useLayoutStore.getState().setEditorHeightPct(((e.clientY - box.top) / box.height) * 100);
    };
    const onUp = () => {
      window.removeEventListener('mousemove', onMove);
      body.cursor = saved.cursor;
      body.userSelect = saved.userSelect;
      active.current = false;
      setDragging(false);
      onDragging(false);
    };
    window.addEventListener('mousemove', onMove);
    window.addEventListener('mouseup', onUp, { once: true });
  };

  return (
    <div
      className={dragging ? 'split-separator dragging' : 'split-separator'}
      title="Drag to resize · double-click to reset"
      onMouseDown={onMouseDown}
      onDoubleClick={() => useLayoutStore.getState().resetEditorHeightPct()}
    >
      <div className="split-grip" />
    </div>
  );
}
