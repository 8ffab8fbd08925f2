import { useEffect, useState } from 'react';
import * as commands from '../stores/commands';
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
