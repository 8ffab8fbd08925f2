// Which members of a profile are secret, and the profile as the settings file holds it.

import type { ProfileSecrets } from './commands';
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

/** The profile's secret values; empty when it has none set. */
export function secretsOf(profile: ConnectionConfig): ProfileSecrets {
  const secrets: ProfileSecrets = {};
  if (profile.password !== '') secrets.password = profile.password;
  const cs = profile.connectionString;
  if (cs !== undefined && cs !== '') {
    if (profile.driver === 'dynamodb' || (profile.driver === 'mongodb' && userInfoSpan(cs))) {
      secrets.connectionString = cs;
    }
  }
  return secrets;
}

export function hasSecrets(secrets: ProfileSecrets): boolean {
  return secrets.password !== undefined || secrets.connectionString !== undefined;
}

/** The profile as written to the settings file: every member but the secrets. */
export function withoutSecrets(profile: ConnectionConfig): ConnectionConfig {
  const out: ConnectionConfig = { ...profile, password: '' };
  if (profile.driver === 'dynamodb') {
    delete out.connectionString;
  } else if (profile.driver === 'mongodb' && profile.connectionString !== undefined) {
    out.connectionString = stripUriUserInfo(profile.connectionString);
  }
  return out;
}

/** The profile with the credential entry's values in place of the file's. */
export function withSecrets(profile: ConnectionConfig, secrets: ProfileSecrets): ConnectionConfig {
  const out = { ...profile };
  if (typeof secrets.password === 'string') out.password = secrets.password;
  if (typeof secrets.connectionString === 'string') out.connectionString = secrets.connectionString;
  return out;
}
