// The database kinds grouped by the SQL dialect their statements are written in.

export type SqlGroup = 'mysql' | 'postgres' | 'sqlite' | 'sqlserver' | 'generic';

const GROUPS: Readonly<Record<string, SqlGroup>> = {
  mysql: 'mysql',
  mariadb: 'mysql',
  tidb: 'mysql',
  postgres: 'postgres',
  cockroachdb: 'postgres',
  sqlite: 'sqlite',
  sqlserver: 'sqlserver',
};

/** Redis, DynamoDB and anything unknown write the generic form. */
export const sqlGroup = (kind: string): SqlGroup => GROUPS[kind] ?? 'generic';
