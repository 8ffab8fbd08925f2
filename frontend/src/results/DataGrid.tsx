import { Check } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useActiveConfigs } from '../stores/hooks/useActiveConfigs';
import { useActiveTab } from '../stores/hooks/useActiveTab';
import { useFontSize } from '../stores/hooks/useFontSize';
import { useInsertSignal } from '../stores/hooks/useInsertSignal';
import { useTabStore } from '../stores/tabStore';
import type { QueryResult } from '../stores/types';
import { ApplyErrorBanner } from './ApplyErrorBanner';
import { DocumentView } from './DocumentView';
import { GridMenus, type GridMenuState } from './GridMenus';
import { type InlineEdit } from './GridRow';
import { GridTable } from './GridTable';
import type { InsertEdit } from './NewRows';
import { PendingChangesBar } from './PendingChangesBar';
import { SelectionBar } from './SelectionBar';
import { ValueEditorModal } from './ValueEditorModal';
import { cellText } from './cellValues';
import { matchingPositions } from './quickFilter';
import { copyText } from './clipboard';
import { insertDocument, saveDocument } from './documentActions';
import { documentText } from './documents';
import { documentEditorRequest, type EditorRequest } from './editorRequests';
import { EMPTY_SELECTION, type Selection } from './gridSelection';
import { cellKey, hasPrimaryKey, readOnlyColumns, userGivesKeys } from './pendingChanges';
import { selectionTsv } from './copyFormats';
import { useGridColumns } from './useGridColumns';
import { rowKeyOf, useGridEditing } from './useGridEditing';

const EMPTY_INSERT_DOCUMENT = '{\n  \n}';

/** The positions of the rows whose text holds the quick filter, or null when every row passes. */
function visibleRows(result: QueryResult, filter: string): readonly number[] | null {
  return filter === '' ? null : matchingPositions(result.rows, filter);
}

export function DataGrid({ result }: { result: QueryResult }) {
  const tab = useActiveTab();
  const configs = useActiveConfigs();
  const fontSize = useFontSize();
  const insertSignal = useInsertSignal();
  const driver = tab ? configs[tab.connectionId]?.driver : undefined;
  const tableTab = tab?.mode === 'table';
  const keyed = hasPrimaryKey(result.columns);
  const editable = tableTab && keyed;
  const isMongo = driver === 'mongodb';
  const readOnly = readOnlyColumns(driver);
  const viewMode = tab?.viewMode ?? 'table';
  const filter = tab?.filter ?? '';
  const inserts = tab?.pendingInserts ?? [];
  const edits = tab?.pendingEdits;

  const columns = useGridColumns(result.columns);
  const editing = useGridEditing(tab, result, driver);
  const [selection, setSelection] = useState<Selection>(EMPTY_SELECTION);
  const [menu, setMenu] = useState<GridMenuState | null>(null);
  const [inline, setInline] = useState<InlineEdit | null>(null);
  const [insertEdit, setInsertEdit] = useState<InsertEdit | null>(null);
  const [editor, setEditor] = useState<EditorRequest | null>(null);

  const visible = useMemo(() => visibleRows(result, filter), [result, filter]);
  const visibleCount = visible ? visible.length : result.rows.length;
  const rowAt = useCallback((vr: number) => (visible ? (visible[vr] as number) : vr), [visible]);

  // The selection goes when the shape of the result, the quick filter or the tab changes.
  const tabId = tab?.id;
  useEffect(() => setSelection(EMPTY_SELECTION), [result.columns.length, result.rows.length, filter, tabId]);
  useEffect(() => {
    setInline(null);
    setInsertEdit(null);
    setMenu(null);
    setEditor(null);
  }, [tabId]);

  // Each request to add a row after the grid was built opens one.
  const seenSignal = useRef(insertSignal);
  useEffect(() => {
    if (insertSignal === seenSignal.current) return;
    seenSignal.current = insertSignal;
    const current = useTabStore.getState().tabs.find((t) => t.id === tabId);
    if (!current || current.mode !== 'table') return;
    if ((current.viewMode ?? 'table') === 'document') {
      if (isMongo && current.tableName) {
        setEditor({ kind: 'insertDocument' });
        return;
      }
      useTabStore.getState().setTabViewMode(current.id, 'table');
    }
    editing.addInsert();
  }, [insertSignal, tabId, isMongo, editing]);

  if (!tab) return null;
  const applyError = tab.applyError ?? null;
  const banner = applyError !== null && (
    <ApplyErrorBanner text={applyError} onDismiss={() => useTabStore.getState().setTabApplyError(tab.id, null)} />
  );
  const tableLabel = tab.tableName ? `${tab.database ?? ''}.${tab.tableName}` : undefined;

  const openDocumentEditor = (rowIndex: number) => setEditor(documentEditorRequest(result, rowIndex));
  const onCellDoubleClick = (rowIndex: number, colIdx: number) => {
    if (!tableTab) return;
    if (isMongo) {
      openDocumentEditor(rowIndex);
      return;
    }
    const column = result.columns[colIdx];
    const rowKey = rowKeyOf(result, rowIndex);
    if (rowKey === undefined || !column || readOnly.has(column.name)) return;
    const value = result.rows.at(rowIndex)?.[colIdx];
    const pending = edits?.[cellKey(rowKey, column.name)];
    setInline({ target: { rowKey, column: column.name, value }, colIdx, initial: pending ?? cellText(value) });
  };

  const editorModal = (() => {
    if (!editor) return null;
    const close = () => setEditor(null);
    if (editor.kind === 'value') {
      const { column, rowKey, value } = editor;
      const pending = column && rowKey !== undefined ? edits?.[cellKey(rowKey, column.name)] : undefined;
      return (
        <ValueEditorModal
          value={pending !== undefined ? pending : value}
          colName={column?.name ?? ''}
          colType={column?.dataType}
          tableName={tableLabel}
          readOnly={!(tableTab && rowKey !== undefined && column && !readOnly.has(column.name))}
          requireJson={false}
          onSave={(text) => {
            if (column && rowKey !== undefined) editing.commitCell({ rowKey, column: column.name, value }, text);
          }}
          onClose={close}
        />
      );
    }
    if (editor.kind === 'bulk') {
      return (
        <ValueEditorModal
          value=""
          colName={`Bulk edit (${editor.cells.length} células)`}
          colType="Aplica o mesmo valor a todas as células selecionadas. Vazio = NULL."
          tableName={tableLabel}
          readOnly={false}
          requireJson={false}
          onSave={(text) => editing.setCells(editor.cells, text)}
          onClose={close}
        />
      );
    }
    if (editor.kind === 'document') {
      const { fields } = editor;
      const loadedId = fields.find((f) => f.name === '_id')?.value;
      return (
        <ValueEditorModal
          value={documentText(fields)}
          colName={tab.tableName ?? 'Document'}
          colType="MongoDB Document"
          tableName={tableLabel}
          readOnly={!(tableTab && keyed)}
          requireJson
          onSave={() => undefined}
          saveAndWait={(text) => saveDocument(tab.id, text, loadedId)}
          onClose={close}
        />
      );
    }
    return (
      <ValueEditorModal
        value={EMPTY_INSERT_DOCUMENT}
        colName={tab.tableName ?? 'New document'}
        colType="Insert MongoDB Document"
        tableName={tableLabel}
        readOnly={false}
        requireJson
        onSave={(text) => void insertDocument(tab.id, text)}
        onClose={close}
      />
    );
  })();

  if (result.columns.length === 0 && Number(result.affectedRows) > 0) {
    return (
      <div className="grid-message">
        <span className="success-circle">
          <Check size={14} />
        </span>
        <span className="success-text">Query executed successfully.</span>
        <span className="grid-message-dim">{String(result.affectedRows)} row(s) affected</span>
        <span className="grid-message-dim">({String(result.executionTimeMs)}ms)</span>
      </div>
    );
  }

  if (result.rows.length === 0 && inserts.length === 0) {
    return (
      <div className="grid-frame">
        {banner}
        <div className="grid-message">
          <span>No results.</span>
          <span className="grid-message-dim">{String(result.executionTimeMs)}ms</span>
        </div>
        {editor?.kind === 'insertDocument' && editorModal}
      </div>
    );
  }

  if (viewMode === 'document') {
    return (
      <div className="grid-frame">
        <DocumentView
          result={result}
          filter={filter}
          fontSize={fontSize}
          canEdit={isMongo && tableTab && !!tab.tableName && keyed}
          canDelete={tableTab && keyed}
          canInsert={isMongo && tableTab && !!tab.tableName}
          isDeleting={(rowIndex) => {
            const key = rowKeyOf(result, rowIndex);
            return key !== undefined && editing.deleting.has(key);
          }}
          error={applyError}
          onDismissError={() => useTabStore.getState().setTabApplyError(tab.id, null)}
          onDeleteRow={editing.deleteRow}
          onEditDocument={openDocumentEditor}
          onInsertDocument={() => setEditor({ kind: 'insertDocument' })}
        />
        {editorModal}
      </div>
    );
  }

  const editCount = Object.keys(edits ?? {}).length;
  return (
    <div className="grid-frame">
      {banner}
      {tableTab && (editCount > 0 || inserts.length > 0) && (
        <PendingChangesBar
          edits={editCount}
          inserts={inserts.length}
          applying={editing.applying}
          sql={editing.sqlPreview}
          onDiscard={() => {
            editing.discard();
            setInline(null);
            setInsertEdit(null);
          }}
          onApply={() =>
            void editing.apply().then((written) => {
              if (written) setInsertEdit(null);
            })
          }
        />
      )}
      {editable && editing.ticks.length > 0 && (
        <SelectionBar count={editing.ticks.length} onClear={editing.clearTicks} onDelete={editing.deleteTicked} />
      )}
      <GridTable
        result={result}
        visible={visible}
        ids={columns.ids}
        shown={columns.shown}
        widths={columns.widths}
        setWidth={columns.setWidth}
        fontSize={fontSize}
        tableTab={tableTab}
        editable={editable}
        keysGiven={userGivesKeys(driver)}
        readOnly={readOnly}
        editing={editing}
        edits={edits}
        inserts={inserts}
        selection={selection}
        setSelection={setSelection}
        inline={inline}
        setInline={setInline}
        insertEdit={insertEdit}
        setInsertEdit={setInsertEdit}
        onCellDoubleClick={onCellDoubleClick}
        onCellMenu={(at) => setMenu({ type: 'cell', ...at })}
        onHeaderMenu={(x, y, colIdx) => setMenu({ type: 'header', x, y, colIdx })}
        onCopySelection={() => void copyText(selectionTsv(result.rows, rowAt, selection))}
      />
      {menu && (
        <GridMenus
          menu={menu}
          result={result}
          rowAt={rowAt}
          visibleCount={visibleCount}
          selection={selection}
          tableTab={tableTab}
          editable={editable}
          isMongo={isMongo}
          readOnly={readOnly}
          fontSize={fontSize}
          columns={columns}
          editing={editing}
          onEditor={setEditor}
          onClose={() => setMenu(null)}
        />
      )}
      {editorModal}
    </div>
  );
}
