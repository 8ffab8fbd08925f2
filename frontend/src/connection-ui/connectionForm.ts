// The connection dialog's profile record: a new one, a change of kind, a field's change.

import type { ConnectionConfig, DriverType } from '../stores/types';
import { kindOf } from './kinds';
import { LOOPBACK_HOST } from './loopback';

export const DYNAMODB_DEFAULT_REGION = 'us-east-1';

export function newForm(id: string): ConnectionConfig {
  return { id, name: '', driver: 'mysql', host: LOOPBACK_HOST, port: 3306, username: 'root', password: '', database: '' };
}

/** Members to change; an undefined value removes the member. */
export type FormPatch = { [K in keyof ConnectionConfig]?: ConnectionConfig[K] | undefined };

export function applyPatch(form: ConnectionConfig, patch: FormPatch): ConnectionConfig {
  const out: Record<string, unknown> = { ...form };
  for (const [key, value] of Object.entries(patch)) {
    if (value === undefined) delete out[key];
    else out[key] = value;
  }
  return out as unknown as ConnectionConfig;
}

/** An optional text member: the empty text removes it. */
export const optionalText = (text: string): string | undefined => (text === '' ? undefined : text);

/** A number field: the empty text stores 0. */
export const portValue = (text: string): number => (text === '' ? 0 : Number(text));

/**
 * The record after a driver button is clicked (the selected one included). The
 * connection string belongs to the kind that set it: a MongoDB URI with its
 * credentials must not become a DynamoDB session token, nor stay behind unused.
 */
export function chooseKind(form: ConnectionConfig, driver: DriverType): ConnectionConfig {
  const kind = kindOf(driver);
  const next: ConnectionConfig = { ...form, driver, port: kind.port, username: kind.username };
  if (driver === 'dynamodb' || form.host === '') next.host = LOOPBACK_HOST;
  if (driver === 'dynamodb') next.database = DYNAMODB_DEFAULT_REGION;
  if (driver !== form.driver) delete next.connectionString;
  return next;
}
