// The one road of the table dialogs: run the statement shown, then reload the database's tables.

import * as commands from '../stores/commands';
import { useSchemaStore } from '../stores/schemaStore';

export async function runTableStatement(
  connectionId: string,
  sql: string,
  database: string | null,
  reloadDatabase: string,
): Promise<void> {
  await commands.execute_query(connectionId, sql, database);
  await useSchemaStore.getState().loadTables(connectionId, reloadDatabase);
}
