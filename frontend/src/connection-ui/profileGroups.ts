// How the connection list orders and describes its profiles.

import type { ConnectionConfig } from '../stores/types';
import { listUriText } from './uriMask';

export interface ProfileGroup {
  label: string;
  profiles: ConnectionConfig[];
}

/** Ungrouped profiles first, then groups in the order their labels first occur. */
export function groupProfiles(saved: readonly ConnectionConfig[]): {
  ungrouped: ConnectionConfig[];
  groups: ProfileGroup[];
} {
  const ungrouped: ConnectionConfig[] = [];
  const groups = new Map<string, ConnectionConfig[]>();
  for (const profile of saved) {
    const label = profile.group?.trim() ?? '';
    if (label === '') {
      ungrouped.push(profile);
      continue;
    }
    const members = groups.get(label);
    if (members) members.push(profile);
    else groups.set(label, [profile]);
  }
  return { ungrouped, groups: [...groups].map(([label, profiles]) => ({ label, profiles })) };
}

export type RowAddress = { uri: string } | { address: string; database?: string };

/** The second line of a row: a MongoDB URI, masked, or host, port and database. */
export function rowAddress(profile: ConnectionConfig): RowAddress {
  const uri = profile.connectionString;
  if (profile.driver === 'mongodb' && uri !== undefined && uri !== '') return { uri: listUriText(uri) };
  const address = `${profile.host}:${profile.port}`;
  return profile.database ? { address, database: profile.database } : { address };
}
