import { useEffect, useState } from 'react';
import * as commands from '../stores/commands';
import type { ColumnInfo } from '../stores/types';
import { catalogueQuery, type CatalogueColumns } from './modifyStart';

/** The table's columns as the catalogue states them: 'loading', then the map, or null where they cannot be read. */
export function useColumnCatalogue(connectionId: string, database: string, table: string, kind: string) {
  const [catalogue, setCatalogue] = useState<CatalogueColumns | null | 'loading'>('loading');
  useEffect(() => {
    let current = true;
    const query = catalogueQuery(kind, database, table);
    setCatalogue(query ? 'loading' : null);
    if (query)
      commands.execute_query(connectionId, query.sql, database).then(
        (result) => current && setCatalogue(query.read(result)),
        // Without the catalogue the panel says so and leaves the type to the user.
        () => current && setCatalogue(null),
      );
    return () => {
      current = false;
    };
  }, [connectionId, database, table, kind]);
  return catalogue;
}

/**
 * The columns the editor lists: the result's, or, when the result has none (a
 * page of an empty table comes back without columns), the table's own list.
 */
export function useEditedColumns(
  connectionId: string,
  database: string,
  table: string,
  resultColumns: readonly ColumnInfo[],
): readonly ColumnInfo[] {
  const [listed, setListed] = useState<readonly ColumnInfo[]>([]);
  const empty = resultColumns.length === 0;
  useEffect(() => {
    if (!empty) return;
    let current = true;
    commands.list_columns(connectionId, database, table).then(
      (columns) => current && setListed(columns),
      () => current && setListed([]),
    );
    return () => {
      current = false;
    };
  }, [connectionId, database, table, empty]);
  return empty ? listed : resultColumns;
}
