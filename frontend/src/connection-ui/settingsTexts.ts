// Labels, placeholders and option lists of the per-kind settings.

import type { DriverType } from '../stores/types';
import type { Choice } from './ChoiceList';

export const PASSWORD_PLACEHOLDER = '\u2022'.repeat(8);
export const SECRET_KEY_PLACEHOLDER = '\u2022'.repeat(16);

export const MYSQL_SSL_MODES: readonly Choice[] = [
  { value: 'disabled', label: 'Disabled' },
  { value: 'preferred', label: 'Preferred (default)' },
  { value: 'required', label: 'Required' },
  { value: 'verify_ca', label: 'Verify CA' },
  { value: 'verify_identity', label: 'Verify Identity' },
];

export const POSTGRES_SSL_MODES: readonly Choice[] = [
  { value: 'disable', label: 'Disable' },
  { value: 'allow', label: 'Allow' },
  { value: 'prefer', label: 'Prefer (default)' },
  { value: 'require', label: 'Require' },
  { value: 'verify-ca', label: 'Verify CA' },
  { value: 'verify-full', label: 'Verify Full' },
];

export const SQLSERVER_ENCRYPTION: readonly Choice[] = [
  { value: 'optional', label: 'Optional (default)' },
  { value: 'required', label: 'Required' },
  { value: 'off', label: 'Off' },
];

export const DYNAMODB_REGIONS: readonly Choice[] = [
  'us-east-1', 'us-east-2', 'us-west-1', 'us-west-2', 'eu-west-1', 'eu-west-2', 'eu-west-3', 'eu-central-1',
  'eu-north-1', 'ap-southeast-1', 'ap-southeast-2', 'ap-northeast-1', 'ap-northeast-2', 'ap-south-1',
  'sa-east-1', 'ca-central-1',
].map((r) => ({ value: r, label: r }));

export type AdvancedOptions = 'mysql' | 'postgres' | 'sqlserver' | 'none';

export interface ServerTexts {
  usernameNote?: string;
  usernamePlaceholder: string;
  databaseLabel: string;
  databaseNote?: string;
  databasePlaceholder: string;
  advanced: AdvancedOptions;
}

const MYSQL: ServerTexts = {
  usernamePlaceholder: 'root',
  databaseLabel: 'Database',
  databaseNote: 'optional',
  databasePlaceholder: 'my_database',
  advanced: 'mysql',
};
const POSTGRES: ServerTexts = { ...MYSQL, databasePlaceholder: 'postgres', advanced: 'postgres' };

export const SERVER_TEXTS: Partial<Record<DriverType, ServerTexts>> = {
  mysql: MYSQL,
  mariadb: MYSQL,
  tidb: MYSQL,
  postgres: POSTGRES,
  cockroachdb: POSTGRES,
  redis: {
    usernameNote: 'optional',
    usernamePlaceholder: 'ACL user (Redis 6+)',
    databaseLabel: 'Database (0\u201315)',
    databasePlaceholder: '0',
    advanced: 'none',
  },
  sqlserver: { ...MYSQL, databasePlaceholder: 'master', advanced: 'sqlserver' },
};
