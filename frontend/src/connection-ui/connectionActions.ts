// The connection list's actions: each changes the stores in the order the list needs.

import { useConnectionStore } from '../stores/connectionStore';
import { useSchemaStore } from '../stores/schemaStore';
import { useTabStore } from '../stores/tabStore';
import type { ConnectionConfig } from '../stores/types';

export const QUERY_TAB_PREFIX = 'Query - ';

/** A failed connect is kept by the store beside the profile and shown on its row. */
export async function connectProfile(profile: ConnectionConfig): Promise<void> {
  try {
    await useConnectionStore.getState().connect(profile);
  } catch {
    return;
  }
  await useSchemaStore.getState().loadDatabases(profile.id);
  useTabStore.getState().addTab(profile.id, `${QUERY_TAB_PREFIX}${profile.name}`, profile.database);
}

/** Tabs of the connection stay open. */
export async function disconnectProfile(id: string): Promise<void> {
  await useConnectionStore.getState().disconnect(id);
  useSchemaStore.getState().removeConnection(id);
}

export async function removeProfile(profile: ConnectionConfig): Promise<void> {
  if (useConnectionStore.getState().isConnected(profile.id)) await disconnectProfile(profile.id);
  useConnectionStore.getState().removeSaved(profile.id);
}

export function focusProfile(profile: ConnectionConfig): void {
  useConnectionStore.getState().setFocused(profile.id);
}
