import {
  Ban,
  Braces,
  CheckSquare,
  Copy,
  Eye,
  EyeOff,
  FileJson,
  ListOrdered,
  Maximize2,
  MoveHorizontal,
  PenLine,
  RotateCcw,
  Rows3,
  Square,
  Table2,
  Trash2,
  Type,
} from 'lucide-react';
import { askText } from '../stores/textPromptStore';
import type { QueryResult } from '../stores/types';
import { documentEditorRequest, valueEditorRequest, type EditorRequest } from './editorRequests';
import { GridMenu, type MenuItem } from './GridMenu';
import type { CellMenuAt } from './GridTable';
import { copyText } from './clipboard';
import { cellCopyText, columnValues, rowJson, rowTsv, selectionTsv } from './copyFormats';
import { fitWidth } from './columnLayout';
import { selectedCells, selectionCount, type Selection } from './gridSelection';
import type { EditTarget } from './pendingChanges';
import type { useGridColumns } from './useGridColumns';
import { rowKeyOf, type GridEditing } from './useGridEditing';

export type GridMenuState = ({ type: 'cell' } & CellMenuAt) | { type: 'header'; x: number; y: number; colIdx: number };

interface Props {
  menu: GridMenuState;
  result: QueryResult;
  rowAt(vr: number): number;
  visibleCount: number;
  selection: Selection;
  tableTab: boolean;
  editable: boolean;
  isMongo: boolean;
  /** Names of the columns no edit may change. */
  readOnly: ReadonlySet<string>;
  fontSize: number;
  columns: ReturnType<typeof useGridColumns>;
  editing: GridEditing;
  onEditor(request: EditorRequest): void;
  onClose(): void;
}

const ICON = 14;

export function GridMenus(props: Props) {
  const { menu, result } = props;
  return menu.type === 'cell' ? (
    <GridMenu x={menu.x} y={menu.y} height={props.editable ? 172 : 100} items={cellItems(props, menu)} onClose={props.onClose} />
  ) : (
    <GridMenu x={menu.x} y={menu.y} height={180} items={headerItems(props, menu.colIdx, result)} onClose={props.onClose} />
  );
}

/** An editable cell: its row has a key and its column is neither a key column nor a read-only one. */
function editTarget(result: QueryResult, readOnly: ReadonlySet<string>, rowIndex: number, colIdx: number): EditTarget | undefined {
  const column = result.columns[colIdx];
  const rowKey = rowKeyOf(result, rowIndex);
  if (!column || column.isPrimaryKey || readOnly.has(column.name) || rowKey === undefined) return undefined;
  return { rowKey, column: column.name, value: result.rows.at(rowIndex)?.[colIdx] };
}

function cellItems(props: Props, at: CellMenuAt): MenuItem[] {
  const { result, selection, editing } = props;
  const row = result.rows.at(at.rowIndex) ?? [];
  const items: MenuItem[] = [];
  if (at.colIdx !== undefined) {
    const colIdx = at.colIdx;
    const several = selectionCount(selection) > 1;
    const selectedTargets = selectedCells(selection)
      .filter(({ r }) => r < props.visibleCount)
      .flatMap(({ r, c }) => {
        const target = editTarget(result, props.readOnly, props.rowAt(r), c);
        return target ? [target] : [];
      });
    const clicked = editTarget(result, props.readOnly, at.rowIndex, colIdx);
    const targets = several ? selectedTargets : clicked ? [clicked] : [];
    if (props.isMongo) {
      items.push({ label: 'Open document', icon: <FileJson size={ICON} />, onSelect: () => props.onEditor(documentEditorRequest(result, at.rowIndex)) });
    } else if (several) {
      items.push({
        label: `Edit ${selectedTargets.length} cells in modal`,
        icon: <PenLine size={ICON} />,
        onSelect: () => props.onEditor({ kind: 'bulk', cells: selectedTargets }),
      });
    } else {
      items.push({ label: 'Open in editor', icon: <Maximize2 size={ICON} />, onSelect: () => props.onEditor(valueEditorRequest(result, at.rowIndex, colIdx)) });
    }
    if (props.tableTab && (clicked !== undefined || selectedTargets.length > 0)) {
      const n = targets.length;
      items.push({ label: several ? `SET NULL (${n})` : 'SET NULL', icon: <Ban size={ICON} />, onSelect: () => editing.setCells(targets, '') });
      items.push({
        label: several ? `Set value (${n})` : 'Set value…',
        icon: <Type size={ICON} />,
        onSelect: () =>
          void askText(several ? `Set value for ${n} cells:` : 'Set cell value:').then((text) => {
            if (text !== null) editing.setCells(targets, text);
          }),
      });
    }
    items.push('divider');
    items.push({ label: 'Copy cell value', icon: <Copy size={ICON} />, onSelect: () => void copyText(cellCopyText(row[colIdx])) });
    const count = selectionCount(selection);
    if (count > 1) {
      items.push({
        label: `Copy selection as TSV (${count})`,
        icon: <Table2 size={ICON} />,
        onSelect: () => void copyText(selectionTsv(result.rows, props.rowAt, selection)),
      });
    }
  }
  items.push({ label: 'Copy row as JSON', icon: <Braces size={ICON} />, onSelect: () => void copyText(rowJson(result.columns, row)) });
  items.push({ label: 'Copy row as TSV', icon: <Rows3 size={ICON} />, onSelect: () => void copyText(rowTsv(row)) });
  if (props.editable) {
    const rowKey = rowKeyOf(result, at.rowIndex);
    const ticked = rowKey !== undefined && editing.tickSet.has(rowKey);
    items.push('divider');
    items.push({
      label: ticked ? 'Deselect row' : 'Select row',
      icon: ticked ? <Square size={ICON} /> : <CheckSquare size={ICON} />,
      onSelect: () => rowKey !== undefined && editing.toggleTick(rowKey),
    });
    items.push('divider');
    items.push({ label: 'Delete row', icon: <Trash2 size={ICON} />, danger: true, onSelect: () => editing.deleteRow(at.rowIndex) });
  }
  return items;
}

function headerItems(props: Props, colIdx: number, result: QueryResult): MenuItem[] {
  const column = result.columns[colIdx];
  const id = props.columns.ids[colIdx] as string;
  const items: MenuItem[] = [
    { label: 'Copy column name', icon: <Copy size={ICON} />, onSelect: () => void copyText(column?.name ?? '') },
    { label: 'Copy all values', icon: <ListOrdered size={ICON} />, onSelect: () => void copyText(columnValues(result.rows, colIdx)) },
    'divider',
    {
      label: 'Fit to content',
      icon: <MoveHorizontal size={ICON} />,
      onSelect: () => column && props.columns.setWidth(id, fitWidth(column, colIdx, result.rows, props.fontSize)),
    },
    { label: 'Reset width', icon: <RotateCcw size={ICON} />, onSelect: () => props.columns.setWidth(id, undefined) },
    'divider',
    { label: 'Hide column', icon: <EyeOff size={ICON} />, onSelect: () => props.columns.hide(id) },
  ];
  if (props.columns.anyHidden) {
    items.push({ label: 'Show all columns', icon: <Eye size={ICON} />, onSelect: () => props.columns.showAll() });
  }
  return items;
}
