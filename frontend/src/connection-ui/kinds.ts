// The eleven database kinds as the connection dialog offers them.

import type { DriverType } from '../stores/types';

export type KindIcon = 'drum' | 'cylinder' | 'leaf' | 'zap' | 'server';

export interface Kind {
  driver: DriverType;
  label: string;
  icon: KindIcon;
  /** The kind's colour as "r,g,b", mixed with transparency where it is drawn. */
  rgb: string;
  port: number;
  username: string;
}

/** In the order of the dialog's driver buttons. */
export const KINDS: readonly Kind[] = [
  { driver: 'mysql', label: 'MySQL', icon: 'drum', rgb: '59,130,246', port: 3306, username: 'root' },
  { driver: 'mariadb', label: 'MariaDB', icon: 'drum', rgb: '59,130,246', port: 3306, username: 'root' },
  { driver: 'postgres', label: 'PostgreSQL', icon: 'cylinder', rgb: '6,182,212', port: 5432, username: 'postgres' },
  { driver: 'cockroachdb', label: 'CockroachDB', icon: 'cylinder', rgb: '20,184,166', port: 26257, username: 'root' },
  { driver: 'tidb', label: 'TiDB', icon: 'drum', rgb: '244,63,94', port: 4000, username: 'root' },
  { driver: 'mongodb', label: 'MongoDB', icon: 'leaf', rgb: '34,197,94', port: 27017, username: '' },
  { driver: 'redis', label: 'Redis', icon: 'zap', rgb: '239,68,68', port: 6379, username: '' },
  { driver: 'dynamodb', label: 'DynamoDB', icon: 'server', rgb: '245,158,11', port: 0, username: '' },
  { driver: 'sqlserver', label: 'SQL Server', icon: 'server', rgb: '249,115,22', port: 1433, username: 'sa' },
  { driver: 'oracle', label: 'Oracle', icon: 'drum', rgb: '234,179,8', port: 1521, username: 'system' },
  { driver: 'sqlite', label: 'SQLite', icon: 'drum', rgb: '139,92,246', port: 0, username: '' },
];

export function kindOf(driver: DriverType): Kind {
  const kind = KINDS.find((k) => k.driver === driver);
  if (!kind) throw new Error(`unknown database kind ${driver}`);
  return kind;
}
