import {
  columnVisibilityFeature,
  tableFeatures,
  useTable,
  type ColumnDef,
  type ColumnVisibilityState,
} from '@tanstack/react-table';
import { useMemo, useState } from 'react';
import type { ColumnInfo, JsonValue } from '../stores/types';
import { columnId, columnsSignature } from './columnLayout';

const features = tableFeatures({ columnVisibilityFeature });
type Row = JsonValue[];
// Body rows are drawn straight from the result by index: a row model of a
// million rows would cost more memory than the rows themselves.
const NO_DATA: Row[] = [];

interface ColumnState {
  signature: string;
  widths: Record<string, number>;
  visibility: ColumnVisibilityState;
}

/** Column widths and visibility by column id, emptied whenever the column names change. */
export function useGridColumns(columns: readonly ColumnInfo[]) {
  const signature = columnsSignature(columns);
  const [state, setState] = useState<ColumnState>({ signature, widths: {}, visibility: {} });
  const current = state.signature === signature ? state : { signature, widths: {}, visibility: {} };
  if (current !== state) setState(current);

  const ids = useMemo(() => columns.map((c, i) => columnId(i, c.name)), [columns]);
  const defs = useMemo<ColumnDef<typeof features, Row, unknown>[]>(
    () => columns.map((_, i) => ({ id: ids[i] as string, accessorFn: (row: Row) => row[i] ?? null })),
    [columns, ids],
  );
  const table = useTable({
    features,
    columns: defs,
    data: NO_DATA,
    state: { columnVisibility: current.visibility },
    onColumnVisibilityChange: (updater) =>
      setState((s) => ({
        ...s,
        visibility: typeof updater === 'function' ? updater(s.visibility) : updater,
      })),
  });

  const visibleIds = table.getVisibleLeafColumns().map((c) => c.id);
  const shown = useMemo(() => {
    const wanted = new Set(visibleIds);
    return ids.flatMap((id, i) => (wanted.has(id) ? [i] : []));
  }, [ids, visibleIds.join('\u0000')]);

  return {
    ids,
    /** Indexes of the shown columns, in result order. */
    shown,
    widths: current.widths,
    anyHidden: shown.length < ids.length,
    setWidth: (id: string, width: number | undefined) =>
      setState((s) => {
        const widths = { ...s.widths };
        if (width === undefined) delete widths[id];
        else widths[id] = width;
        return { ...s, widths };
      }),
    hide: (id: string) => table.getColumn(id)?.toggleVisibility(false),
    showAll: () => table.setColumnVisibility({}),
  };
}
