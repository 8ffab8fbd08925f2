import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { shownRow } from '../bridge/resultText';
import type { Tab } from '../stores/tabStore';
import type { DriverType, JsonValue, QueryResult } from '../stores/types';
import { applyPendingChanges, deleteRow, deleteSelectedRows, editStateOf, type DeleteHooks } from './applyChanges';
import { editingDeps } from './editingDeps';
import {
  buildPendingChangesSql,
  commitCellEdit,
  emptyInsert,
  primaryKeyOf,
  rowKeyText,
  setCellsValue,
  splitCellKey,
  type EditTarget,
  type PendingInsert,
} from './pendingChanges';

const rowKeys = new WeakMap<readonly JsonValue[], string>();

/** The row's key text, or undefined for a result without key columns. */
export function rowKeyOf(result: QueryResult, rowIndex: number): string | undefined {
  // Read from the row as it is drawn unless that cut a key's value.
  const shown = shownRow(result.rows, rowIndex);
  if (!shown) return undefined;
  const keyCut = shown.cut.size > 0 && result.columns.some((column, i) => column.isPrimaryKey && shown.cut.has(i));
  const row = keyCut ? result.rows.at(rowIndex) : shown.values;
  if (!row) return undefined;
  const cached = rowKeys.get(row);
  if (cached !== undefined) return cached;
  const key = primaryKeyOf(result.columns, row);
  if (!key) return undefined;
  const text = rowKeyText(key);
  rowKeys.set(row, text);
  return text;
}

const NO_KEYS: ReadonlySet<string> = new Set();

/** The editing model of a table tab's grid: pending edits and inserts, ticks, deletes and Apply. */
export function useGridEditing(tab: Tab | undefined, result: QueryResult, driver: DriverType | undefined) {
  const tabId = tab?.id;
  const [ticks, setTicks] = useState<readonly string[]>([]);
  const [deleting, setDeleting] = useState<ReadonlySet<string>>(NO_KEYS);
  const [applying, setApplying] = useState(false);
  const tabRef = useRef(tab);
  tabRef.current = tab;

  // Ticks name rows by key: those of rows the result no longer holds drop out, none moves to another row.
  useEffect(() => {
    setTicks((current) => {
      if (current.length === 0) return current;
      const present = new Set<string | undefined>();
      for (let i = 0; i < result.rows.length; i++) present.add(rowKeyOf(result, i));
      const kept = current.filter((k) => present.has(k));
      return kept.length === current.length ? current : kept;
    });
  }, [result]);

  useEffect(() => {
    setTicks([]);
    setDeleting(NO_KEYS);
  }, [tabId]);

  const edits = tab?.pendingEdits;
  const editedRows = useMemo(() => {
    const set = new Set<string>();
    for (const k of Object.keys(edits ?? {})) set.add(splitCellKey(k).rowKey);
    return set;
  }, [edits]);

  const store = useCallback(
    (change: (s: ReturnType<typeof editStateOf>) => ReturnType<typeof editStateOf>) => {
      if (!tabId) return;
      const current = editStateOf(editingDeps.tab(tabId));
      editingDeps.setEditState(tabId, change(current));
    },
    [tabId],
  );

  // Editors name their cell by the row's key and keep the value it held when they opened.
  const commitCell = (target: EditTarget, text: string) =>
    store((s) => commitCellEdit(s, target.rowKey, target.column, target.value, text));

  const setCells = (targets: readonly EditTarget[], text: string) => store((s) => setCellsValue(s, targets, text));

  const hooks: DeleteHooks = {
    mark: (keys, on) =>
      setDeleting((current) => {
        const next = new Set(current);
        for (const k of keys) {
          if (on) next.add(k);
          else next.delete(k);
        }
        return next;
      }),
    untick: (key) => setTicks((current) => current.filter((k) => k !== key)),
  };

  const inserts = (): PendingInsert[] => editingDeps.tab(tabId ?? '')?.pendingInserts ?? [];
  const setInserts = (list: PendingInsert[]) => {
    if (tabId) editingDeps.setInserts(tabId, list);
  };

  return {
    ticks,
    tickSet: useMemo(() => new Set(ticks), [ticks]),
    deleting,
    applying,
    editedRows,
    toggleTick: (rowKey: string) =>
      setTicks((current) => (current.includes(rowKey) ? current.filter((k) => k !== rowKey) : [...current, rowKey])),
    setTicked: (keys: readonly string[], on: boolean) =>
      setTicks((current) => (on ? [...current, ...keys.filter((k) => !current.includes(k))] : current.filter((k) => !keys.includes(k)))),
    clearTicks: () => setTicks([]),
    commitCell,
    setCells,
    /** Writes the pending changes; true when everything was written. */
    async apply(): Promise<boolean> {
      if (!tabId || applying) return false;
      setApplying(true);
      try {
        return (await applyPendingChanges(editingDeps, tabId, driver)) === 'written';
      } finally {
        setApplying(false);
      }
    },
    discard() {
      if (!tabId) return;
      editingDeps.setEditState(tabId, { edits: {}, originals: {} });
      editingDeps.setInserts(tabId, []);
    },
    deleteRow(rowIndex: number) {
      if (!tabId) return;
      const row = result.rows.at(rowIndex);
      const key = row ? primaryKeyOf(result.columns, row) : undefined;
      void deleteRow(editingDeps, tabId, { rowKey: rowKeyOf(result, rowIndex) ?? '', key }, hooks);
    },
    deleteTicked() {
      if (!tabId) return;
      const byKey = new Map<string, number>();
      for (let i = 0; i < result.rows.length; i++) {
        const k = rowKeyOf(result, i);
        if (k !== undefined) byKey.set(k, i);
      }
      const rows = ticks.map((rowKey) => {
        const row = byKey.has(rowKey) ? result.rows.at(byKey.get(rowKey) as number) : undefined;
        return { rowKey, key: row ? primaryKeyOf(result.columns, row) : undefined };
      });
      void deleteSelectedRows(editingDeps, tabId, rows, hooks);
    },
    sqlPreview(): string {
      const t = tabRef.current;
      return buildPendingChangesSql({
        driver,
        database: t?.database,
        table: t?.tableName,
        edits: t?.pendingEdits ?? {},
        originals: t?.pendingEditOriginals ?? {},
        inserts: t?.pendingInserts ?? [],
      });
    },
    addInsert: () => setInserts([...inserts(), emptyInsert(result.columns)]),
    updateInsert: (index: number, column: string, text: string) =>
      setInserts(inserts().map((row, i) => (i === index ? { ...row, [column]: text } : row))),
    removeInsert: (index: number) => setInserts(inserts().filter((_, i) => i !== index)),
  };
}

export type GridEditing = ReturnType<typeof useGridEditing>;
