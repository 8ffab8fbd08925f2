import { useVirtualizer } from '@tanstack/react-virtual';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { shownRow } from '../bridge/resultText';
import type { QueryResult } from '../stores/types';
import { GridCheckbox } from './GridCheckbox';
import { GridHeaderCell } from './GridHeaderCell';
import { GridRow, type InlineEdit } from './GridRow';
import { NewRows, type InsertEdit } from './NewRows';
import {
  CHECK_COLUMN_WIDTH,
  DELETE_COLUMN_WIDTH,
  ROW_NUMBER_WIDTH,
  layoutWidths,
} from './columnLayout';
import {
  ctrlPress,
  hasSelection,
  isSelected,
  moveFocus,
  selectAll,
  selectColumn,
  selectRow,
  shiftPress,
  single,
  type CellAt,
  type Selection,
} from './gridSelection';
import { drawnEdits, type PendingEdits } from './pendingChanges';
import type { GridEditing } from './useGridEditing';
import { rowKeyOf } from './useGridEditing';

export interface CellMenuAt {
  x: number;
  y: number;
  rowIndex: number;
  colIdx: number | undefined;
  visRowIndex: number;
}

interface Props {
  result: QueryResult;
  /** The visible rows' indexes, or null when every row is visible. */
  visible: readonly number[] | null;
  ids: readonly string[];
  shown: readonly number[];
  widths: Readonly<Record<string, number>>;
  setWidth(id: string, width: number): void;
  fontSize: number;
  tableTab: boolean;
  editable: boolean;
  keysGiven: boolean;
  /** Names of the columns no edit may change. */
  readOnly: ReadonlySet<string>;
  editing: GridEditing;
  edits: PendingEdits | undefined;
  inserts: readonly Record<string, string>[];
  selection: Selection;
  setSelection(next: Selection | ((s: Selection) => Selection)): void;
  inline: InlineEdit | null;
  setInline(edit: InlineEdit | null): void;
  insertEdit: InsertEdit | null;
  setInsertEdit(edit: InsertEdit | null): void;
  onCellDoubleClick(rowIndex: number, colIdx: number): void;
  onCellMenu(at: CellMenuAt): void;
  onHeaderMenu(x: number, y: number, colIdx: number): void;
  onCopySelection(): void;
}

const ARROWS: Record<string, readonly [number, number]> = {
  ArrowUp: [-1, 0],
  ArrowDown: [1, 0],
  ArrowLeft: [0, -1],
  ArrowRight: [0, 1],
};

export function GridTable(props: Props) {
  const { result, visible, ids, shown, widths, fontSize, editable, editing, selection, setSelection } = props;
  const scroller = useRef<HTMLDivElement>(null);
  const [containerWidth, setContainerWidth] = useState(0);
  const count = visible ? visible.length : result.rows.length;
  const rowAt = useCallback((vr: number) => (visible ? (visible[vr] as number) : vr), [visible]);
  const colCount = result.columns.length;

  useEffect(() => {
    const el = scroller.current;
    if (!el) return undefined;
    const observer = new ResizeObserver(() => setContainerWidth(el.clientWidth));
    observer.observe(el);
    setContainerWidth(el.clientWidth);
    return () => observer.disconnect();
  }, []);

  // Stable options: a new key function would make the virtualiser lay out every row again.
  const estimateSize = useCallback(() => fontSize + 14, [fontSize]);
  const getScrollElement = useCallback(() => scroller.current, []);
  const virtualizer = useVirtualizer({ count, getScrollElement, estimateSize, overscan: 12, getItemKey: rowAt });

  // Drag selection: the cell under the pointer becomes the focus, at most once a frame.
  const drag = useRef<{ frame: number; cell: CellAt | null } | null>(null);
  useEffect(() => {
    const onMove = (e: MouseEvent) => {
      const state = drag.current;
      if (!state) return;
      const el = document.elementFromPoint(e.clientX, e.clientY);
      const td = el instanceof Element ? el.closest('td[data-vr][data-col-idx]') : null;
      if (!(td instanceof HTMLElement)) return;
      state.cell = { r: Number(td.dataset.vr), c: Number(td.dataset.colIdx) };
      if (state.frame) return;
      state.frame = requestAnimationFrame(() => {
        const current = drag.current;
        if (!current) return;
        current.frame = 0;
        const cell = current.cell;
        if (cell) setSelection((s) => (s.anchor ? { ...s, focus: cell } : s));
      });
    };
    const onUp = () => {
      if (drag.current?.frame) cancelAnimationFrame(drag.current.frame);
      drag.current = null;
    };
    window.addEventListener('mousemove', onMove);
    window.addEventListener('mouseup', onUp);
    return () => {
      window.removeEventListener('mousemove', onMove);
      window.removeEventListener('mouseup', onUp);
    };
  }, [setSelection]);

  const onBodyMouseDown = (e: React.MouseEvent) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    const rownum = e.target.closest('td[data-rownum]');
    if (rownum instanceof HTMLElement) {
      scroller.current?.focus({ preventScroll: true });
      const r = Number(rownum.dataset.rownum);
      setSelection((s) => selectRow(s, r, colCount - 1, e.shiftKey));
      return;
    }
    const td = e.target.closest('td[data-vr][data-col-idx]');
    if (!(td instanceof HTMLElement) || td.classList.contains('editing') || e.detail >= 2) return;
    scroller.current?.focus({ preventScroll: true });
    if (!e.shiftKey) e.preventDefault();
    const cell = { r: Number(td.dataset.vr), c: Number(td.dataset.colIdx) };
    if (e.shiftKey) setSelection((s) => shiftPress(s, cell));
    else if (e.ctrlKey || e.metaKey) setSelection((s) => ctrlPress(s, cell));
    else {
      setSelection(single(cell));
      drag.current = { frame: 0, cell: null };
    }
  };

  const onBodyDoubleClick = (e: React.MouseEvent) => {
    if (!(e.target instanceof Element)) return;
    const td = e.target.closest('td[data-vr][data-col-idx]');
    if (!(td instanceof HTMLElement) || td.classList.contains('editing')) return;
    props.onCellDoubleClick(rowAt(Number(td.dataset.vr)), Number(td.dataset.colIdx));
  };

  const onBodyContextMenu = (e: React.MouseEvent) => {
    if (!(e.target instanceof Element)) return;
    const tr = e.target.closest('tr[data-row-index]');
    if (!(tr instanceof HTMLElement)) return;
    e.preventDefault();
    const td = e.target.closest('td[data-col-idx]');
    const vr = Number(tr.dataset.index);
    const colIdx = td instanceof HTMLElement ? Number(td.dataset.colIdx) : undefined;
    if (colIdx !== undefined) {
      setSelection((s) => {
        const inside = isSelected(s, vr, colIdx);
        return inside ? s : single({ r: vr, c: colIdx });
      });
    }
    props.onCellMenu({ x: e.clientX, y: e.clientY, rowIndex: Number(tr.dataset.rowIndex), colIdx, visRowIndex: vr });
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (props.inline) return;
    const mod = e.ctrlKey || e.metaKey;
    if (mod && (e.key === 'c' || e.key === 'C')) {
      if (!hasSelection(selection)) return;
      e.preventDefault();
      props.onCopySelection();
    } else if (mod && (e.key === 'a' || e.key === 'A')) {
      e.preventDefault();
      const all = selectAll(count, colCount);
      if (all) setSelection(all);
    } else if (e.key === 'Escape') {
      if (!hasSelection(selection)) return;
      e.preventDefault();
      setSelection({ anchor: null, focus: null, extra: new Set() });
    } else if (e.key in ARROWS) {
      if (!selection.focus) return;
      e.preventDefault();
      const [dr, dc] = ARROWS[e.key] as readonly [number, number];
      const next = moveFocus(selection, dr, dc, e.shiftKey, count, colCount);
      setSelection(next);
      if (next.focus) virtualizer.scrollToIndex(next.focus.r);
    }
  };

  const drawn = useMemo(() => drawnEdits(props.edits), [props.edits]);

  // Rows keep their memo while scrolling: their callbacks never change, they read the latest props.
  const latest = useRef(props);
  latest.current = props;
  const rowHandlers = useMemo(
    () => ({
      onInlineSave: (text: string) => {
        const open = latest.current.inline;
        if (open) latest.current.editing.commitCell(open.target, text);
        latest.current.setInline(null);
      },
      onInlineCancel: () => latest.current.setInline(null),
      onToggleTick: (rowKey: string) => latest.current.editing.toggleTick(rowKey),
      onDelete: (rowIndex: number) => latest.current.editing.deleteRow(rowIndex),
    }),
    [],
  );

  const fixed = (editable ? CHECK_COLUMN_WIDTH + DELETE_COLUMN_WIDTH : 0) + ROW_NUMBER_WIDTH;
  const layout = layoutWidths(
    shown.map((c) => ids[c] as string),
    widths,
    fixed,
    containerWidth,
  );
  const items = virtualizer.getVirtualItems();
  // Rows keep their elements: a row that stays in view keeps its key, and a row coming in takes
  // the key (and the elements) of one that left, so a fast scroll updates text instead of
  // building every row again. Keys repeat only every `slots` positions, more than are ever mounted.
  const slots = useRef(64);
  while (slots.current < items.length) slots.current *= 2;
  const total = virtualizer.getTotalSize();
  const top = items.length > 0 ? (items[0]?.start ?? 0) : 0;
  const bottom = items.length > 0 ? total - (items[items.length - 1]?.end ?? 0) : 0;
  const spanAll = shown.length + (editable ? 3 : 1);

  // The header box: ticked when every visible row is, indeterminate when some are.
  let tickedVisible = 0;
  if (editable && editing.ticks.length > 0) {
    for (let vr = 0; vr < count; vr++) {
      const key = rowKeyOf(result, rowAt(vr));
      if (key !== undefined && editing.tickSet.has(key)) tickedVisible++;
    }
  }
  const allTicked = count > 0 && tickedVisible === count;
  const visibleKeys = () => {
    const keys: string[] = [];
    for (let vr = 0; vr < count; vr++) {
      const key = rowKeyOf(result, rowAt(vr));
      if (key !== undefined) keys.push(key);
    }
    return keys;
  };

  const visibleKeysNow = useRef(visibleKeys);
  visibleKeysNow.current = visibleKeys;

  // The header stays as it is while the body scrolls.
  const widthsKey = layout.widths.join(',');
  const someTicked = tickedVisible > 0;
  const header = useMemo(
    () => (
      <thead>
        <tr>
          {editable && (
            <th className="grid-th grid-check-cell">
              <GridCheckbox
                checked={allTicked}
                indeterminate={tickedVisible > 0 && !allTicked}
                title="Select all rows"
                onChange={() => latest.current.editing.setTicked(visibleKeysNow.current(), !allTicked)}
              />
            </th>
          )}
          <th className="grid-th grid-rownum-head">#</th>
          {shown.map((c, i) => (
            <GridHeaderCell
              key={ids[c]}
              column={result.columns[c]!}
              colIdx={c}
              width={layout.widths[i] as number}
              onSelectColumn={(colIdx, shift) => {
                const next = selectColumn(latest.current.selection, colIdx, count - 1, shift);
                if (next) latest.current.setSelection(next);
              }}
              onResize={(w) => latest.current.setWidth(ids[c] as string, w)}
              onMenu={(x, y) => latest.current.onHeaderMenu(x, y, c)}
            />
          ))}
          {editable && <th className="grid-th" />}
        </tr>
      </thead>
    ),
    // Handlers read the latest props; the drawn header changes only with these.
    [result.columns, ids, shown, widthsKey, editable, allTicked, someTicked, count],
  );

  return (
    <div
      ref={scroller}
      className="grid-scroll"
      tabIndex={0}
      onKeyDown={onKeyDown}
      style={{ fontSize }}
    >
      {/* A fixed line height makes every row exactly as tall as the virtualiser's estimate, so
          measuring the rows that come into view never moves the positions of the million after them. */}
      <table className="grid-table" style={{ width: layout.total, lineHeight: `${fontSize + 3}px` }}>
        <colgroup>
          {editable && <col style={{ width: CHECK_COLUMN_WIDTH }} />}
          <col style={{ width: ROW_NUMBER_WIDTH }} />
          {layout.widths.map((w, i) => (
            <col key={ids[shown[i] as number]} style={{ width: w }} />
          ))}
          {editable && <col style={{ width: DELETE_COLUMN_WIDTH }} />}
        </colgroup>
        {header}
        <tbody onMouseDown={onBodyMouseDown} onDoubleClick={onBodyDoubleClick} onContextMenu={onBodyContextMenu}>
          {top > 0 && (
            <tr className="grid-spacer">
              <td colSpan={spanAll} style={{ height: top }} />
            </tr>
          )}
          {items.map((item) => {
            const rowIndex = rowAt(item.index);
            // Drawn from the row's start: the megabytes of a long text are read only when asked for.
            const row = shownRow(result.rows, rowIndex)?.values ?? [];
            const rowKey = rowKeyOf(result, rowIndex);
            return (
              <GridRow
                // The row being edited keeps its own key, so its input survives a filter or sort.
                key={props.inline?.target.rowKey === rowKey && rowKey !== undefined ? `edit-${rowKey}` : item.index % slots.current}
                rowIndex={rowIndex}
                vr={item.index}
                row={row}
                columns={result.columns}
                shown={shown}
                editable={editable}
                rowKey={rowKey}
                edits={rowKey === undefined ? undefined : drawn.get(rowKey)}
                hasEdits={rowKey !== undefined && editing.editedRows.has(rowKey)}
                checked={rowKey !== undefined && editing.tickSet.has(rowKey)}
                deleting={rowKey !== undefined && editing.deleting.has(rowKey)}
                selection={selection}
                inline={props.inline && rowKey !== undefined && props.inline.target.rowKey === rowKey ? props.inline : null}
                measure={virtualizer.measureElement}
                onInlineSave={rowHandlers.onInlineSave}
                onInlineCancel={rowHandlers.onInlineCancel}
                onToggleTick={rowHandlers.onToggleTick}
                onDelete={rowHandlers.onDelete}
              />
            );
          })}
          {bottom > 0 && (
            <tr className="grid-spacer">
              <td colSpan={spanAll} style={{ height: bottom }} />
            </tr>
          )}
          {props.tableTab && (
            <NewRows
              inserts={props.inserts}
              columns={result.columns}
              shown={shown}
              editable={editable}
              keysGiven={props.keysGiven}
              readOnly={props.readOnly}
              locked={editing.applying}
              editing={props.insertEdit}
              onEdit={props.setInsertEdit}
              onSave={editing.updateInsert}
              onRemove={editing.removeInsert}
              onAdd={editing.addInsert}
            />
          )}
        </tbody>
      </table>
    </div>
  );
}
