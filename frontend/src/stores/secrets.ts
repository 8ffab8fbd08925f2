// Which members of a profile are secret, and the profile as the settings file holds it.

import type { ProfileSecrets } from './commands';
import { withoutConnectionPassword } from './connectionPassword';
import type { ConnectionConfig } from './types';

/** The user information of a connection URI: after the scheme's "://", up to its last "@". */
function userInfoSpan(uri: string): { start: number; end: number } | null {
  const scheme = uri.indexOf('://');
  if (scheme < 0) return null;
  const start = scheme + 3;
  const at = uri.lastIndexOf('@');
  if (at < start) return null;
  return { start, end: at };
}

/** The URI without its user information and the "@" after it. */
export function stripUriUserInfo(uri: string): string {
  const span = userInfoSpan(uri);
  if (!span) return uri;
  return uri.slice(0, span.start) + uri.slice(span.end + 1);
}

/**
 * The connection string as the settings file may hold it: none for DynamoDB (the
 * string is the session token), a MongoDB URI without its user information, and
 * for every kind without any password it carries.
 */
function fileConnectionString(profile: ConnectionConfig): string | undefined {
  const cs = profile.connectionString;
  if (cs === undefined || profile.driver === 'dynamodb') return undefined;
  return withoutConnectionPassword(profile.driver === 'mongodb' ? stripUriUserInfo(cs) : cs);
}

/** The profile's secret values; empty when it has none set. */
export function secretsOf(profile: ConnectionConfig): ProfileSecrets {
  const secrets: ProfileSecrets = {};
  if (profile.password !== '') secrets.password = profile.password;
  const cs = profile.connectionString;
  if (cs !== undefined && cs !== '' && fileConnectionString(profile) !== cs) secrets.connectionString = cs;
  return secrets;
}

export function hasSecrets(secrets: ProfileSecrets): boolean {
  return secrets.password !== undefined || secrets.connectionString !== undefined;
}

/** The profile as written to the settings file: every member but the secrets. */
export function withoutSecrets(profile: ConnectionConfig): ConnectionConfig {
  const out: ConnectionConfig = { ...profile, password: '' };
  const cs = fileConnectionString(profile);
  if (cs === undefined) delete out.connectionString;
  else out.connectionString = cs;
  return out;
}

/** The profile with the credential entry's values in place of the file's. */
export function withSecrets(profile: ConnectionConfig, secrets: ProfileSecrets): ConnectionConfig {
  const out = { ...profile };
  if (typeof secrets.password === 'string') out.password = secrets.password;
  if (typeof secrets.connectionString === 'string') out.connectionString = secrets.connectionString;
  return out;
}
