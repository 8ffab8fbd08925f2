// The query a table's menu copies or opens: it reads the first 100 rows in the
// kind's own dialect, so that it runs as it stands.

import { qualifiedTableName } from '../schema-tools/ddl';
import { sqlGroup } from '../schema-tools/sqlKinds';

export const TEMPLATE_ROWS = 100;

export function tableQueryTemplate(kind: string, documentMode: boolean, database: string, table: string): string {
  if (documentMode) return `{"find": ${JSON.stringify(table)}, "filter": {}, "limit": ${TEMPLATE_ROWS}}`;
  // SQLite's database node is named by the file's path, which is no schema name: the table stands alone.
  const target = qualifiedTableName(kind, database, table);
  return sqlGroup(kind) === 'sqlserver'
    ? `SELECT TOP ${TEMPLATE_ROWS} * FROM ${target}`
    : `SELECT * FROM ${target} LIMIT ${TEMPLATE_ROWS}`;
}
