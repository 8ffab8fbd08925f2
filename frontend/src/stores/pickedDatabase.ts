// The database a query tab runs against is the one its picker shows. A tab can
// hold a name the picker does not list (a PostgreSQL profile's database, where
// the entries are the connection's schemas): that shows as no database, and so
// it must run and be saved as none.

/** The tab's database as the picker shows it; `names` are the connection's entries, empty until listed. */
export function pickedDatabase(database: string | undefined, names: readonly string[]): string | undefined {
  if (database === undefined || database === '') return undefined;
  // No list yet, so no picker: nothing on screen disagrees with the tab.
  if (names.length === 0) return database;
  return names.includes(database) ? database : undefined;
}
