// Saved profiles (with their secrets in memory) and the open connections.

import { create } from 'zustand';
import * as commands from './commands';
import { isRefusal, type ProfileSecrets } from './commands';
import { ConnectionsWriter, type CredentialOps } from './connectionsWriter';
import { hasSecrets, secretsOf, withSecrets } from './secrets';
import { settingsFile, type SettingsFile } from './settingsFile';
import type { ConnectionConfig } from './types';

export const CONNECTIONS_FILE = 'connections.json';
export const CONNECTIONS_KEY = 'saved_connections';
export const LOAD_ERROR = 'Failed to load connections:';
export const DISCONNECT_ERROR = 'Disconnect failed:';

export const setAsideNotice = (path: string) =>
  `The saved connections could not be read. The old file is kept as ${path}; a new list was started.`;

export interface ConnectionState {
  saved: ConnectionConfig[];
  hydrated: boolean;
  /** Profiles whose credential entry could not be read; their entries are left alone. */
  unreadSecretIds: string[];
  /** The last failure to store a profile's secrets, for the connection dialog; null after a good write. */
  secretWriteError: string | null;
  /** Failures to store secrets by profile id; a later good write of the profile clears its entry. */
  secretWriteErrors: Record<string, string>;

  activeIds: string[];
  activeConfigs: Record<string, ConnectionConfig>;
  focusedId: string | null;
  isConnecting: boolean;
  /** The text of the last failed connect; null once a connect begins. */
  error: string | null;
  /** Failed connects by profile id, each kept until that profile's next connect begins. */
  connectErrors: Record<string, string>;
  /** A message for the user about the saved profiles' file, until dismissed. */
  notice: string | null;

  hydrate(): Promise<void>;
  addSaved(profile: ConnectionConfig): void;
  updateSaved(profile: ConnectionConfig): void;
  removeSaved(id: string): void;
  dismissNotice(): void;

  connect(profile: ConnectionConfig): Promise<void>;
  disconnect(id: string): Promise<void>;
  setFocused(id: string | null): void;
  isConnected(id: string): boolean;
  getConfig(id: string): ConnectionConfig | undefined;
  testConnection(profile: ConnectionConfig): Promise<string>;
}

export interface ConnectionDeps {
  file: SettingsFile;
  credentials: CredentialOps;
  connect(config: ConnectionConfig): Promise<unknown>;
  disconnect(id: string): Promise<unknown>;
  testConnection(config: ConnectionConfig): Promise<string>;
}

export const defaultConnectionDeps = (): ConnectionDeps => ({
  file: settingsFile(CONNECTIONS_FILE, CONNECTIONS_KEY),
  credentials: {
    read: commands.load_secret,
    write: commands.save_secret,
    remove: commands.delete_secret,
  },
  connect: commands.connect,
  disconnect: commands.disconnect,
  testConnection: commands.test_connection,
});

/** The map with the id's entry set to the text, or removed for null. */
function withEntry(map: Record<string, string>, id: string, text: string | null): Record<string, string> {
  if (text === null) {
    if (!(id in map)) return map;
    const out = { ...map };
    delete out[id];
    return out;
  }
  return { ...map, [id]: text };
}

function isProfile(value: unknown): value is ConnectionConfig {
  return typeof value === 'object' && value !== null && typeof (value as { id?: unknown }).id === 'string';
}

export function createConnectionStore(deps: ConnectionDeps) {
  return create<ConnectionState>()((set, get) => {
    const writer = new ConnectionsWriter(deps.file, deps.credentials, {
      unreadIds: () => new Set(get().unreadSecretIds),
      entryRead: (id, secrets) =>
        set((s) => ({
          unreadSecretIds: s.unreadSecretIds.filter((x) => x !== id),
          saved: s.saved.map((p) =>
            p.id === id && secrets && !hasSecrets(secretsOf(p)) ? withSecrets(p, secrets) : p,
          ),
        })),
      secretWriteResult: (error) => set({ secretWriteError: error }),
      secretWritten: (id, error) =>
        set((s) => ({ secretWriteErrors: withEntry(s.secretWriteErrors, id, error) })),
      fileSetAside: (path) => set({ notice: setAsideNotice(path) }),
    });

    const persist = () => {
      void writer.write(get().saved);
    };

    // Saving a profile with secrets the user typed ends the hands-off rule for its entry.
    const noteSaved = (profile: ConnectionConfig) => {
      writer.keep(profile.id);
      if (hasSecrets(secretsOf(profile))) {
        set((s) => ({ unreadSecretIds: s.unreadSecretIds.filter((x) => x !== profile.id) }));
      }
    };

    let hydrating: Promise<void> | null = null;

    const load = async () => {
      let value: unknown;
      try {
        value = await deps.file.get();
      } catch (e) {
        console.error(LOAD_ERROR, e);
        set({ saved: [], hydrated: true });
        return;
      }
      const entries = Array.isArray(value) ? value : [];
      const candidates = entries.filter(isProfile);
      writer.keepEntries(entries.flatMap((entry, at) => (isProfile(entry) ? [] : [{ at, value: entry }])));
      const unread: string[] = [];
      const saved = await Promise.all(
        candidates.map(async (profile) => {
          let secrets: ProfileSecrets | null;
          try {
            secrets = await deps.credentials.read(profile.id);
          } catch (e) {
            console.error(LOAD_ERROR, e);
            unread.push(profile.id);
            return profile;
          }
          return secrets ? withSecrets(profile, secrets) : profile;
        }),
      );
      set({ saved, unreadSecretIds: unread, hydrated: true });
    };

    return {
      saved: [],
      hydrated: false,
      unreadSecretIds: [],
      secretWriteError: null,
      secretWriteErrors: {},
      activeIds: [],
      activeConfigs: {},
      focusedId: null,
      isConnecting: false,
      error: null,
      connectErrors: {},
      notice: null,

      hydrate() {
        hydrating ??= load();
        return hydrating;
      },

      addSaved(profile) {
        noteSaved(profile);
        set((s) => {
          const at = s.saved.findIndex((p) => p.id === profile.id);
          if (at < 0) return { saved: [...s.saved, profile] };
          return { saved: s.saved.map((p, i) => (i === at ? profile : p)) };
        });
        persist();
      },

      updateSaved(profile) {
        if (get().saved.some((p) => p.id === profile.id)) noteSaved(profile);
        set((s) => ({ saved: s.saved.map((p) => (p.id === profile.id ? profile : p)) }));
        persist();
      },

      removeSaved(id) {
        writer.forget(id);
        set((s) => ({
          saved: s.saved.filter((p) => p.id !== id),
          unreadSecretIds: s.unreadSecretIds.filter((x) => x !== id),
        }));
        persist();
      },

      dismissNotice() {
        set({ notice: null });
      },

      async connect(profile) {
        if (get().activeIds.includes(profile.id)) {
          set({ focusedId: profile.id });
          return;
        }
        set((s) => ({
          isConnecting: true,
          error: null,
          connectErrors: withEntry(s.connectErrors, profile.id, null),
        }));
        try {
          await deps.connect(profile);
        } catch (e) {
          set((s) => ({
            isConnecting: false,
            error: String(e),
            connectErrors: withEntry(s.connectErrors, profile.id, String(e)),
          }));
          throw e;
        }
        set((s) =>
          s.activeIds.includes(profile.id)
            ? { focusedId: profile.id, isConnecting: false }
            : {
                activeIds: [...s.activeIds, profile.id],
                activeConfigs: { ...s.activeConfigs, [profile.id]: profile },
                focusedId: profile.id,
                isConnecting: false,
              },
        );
      },

      async disconnect(id) {
        try {
          await deps.disconnect(id);
        } catch (e) {
          // The back end may have lost the connection already, or be ending:
          // forget it anyway. A failure that is none of its refusals is a
          // fault of the host or the page, and goes to the console.
          if (!isRefusal(e)) console.error(DISCONNECT_ERROR, e);
        }
        set((s) => {
          const activeIds = s.activeIds.filter((x) => x !== id);
          const activeConfigs = { ...s.activeConfigs };
          delete activeConfigs[id];
          const focusedId = s.focusedId === id ? (activeIds[0] ?? null) : s.focusedId;
          return { activeIds, activeConfigs, focusedId };
        });
      },

      setFocused(id) {
        set({ focusedId: id });
      },

      isConnected(id) {
        return get().activeIds.includes(id);
      },

      getConfig(id) {
        return get().activeConfigs[id];
      },

      testConnection(profile) {
        return deps.testConnection(profile);
      },
    };
  });
}

export const useConnectionStore = createConnectionStore(defaultConnectionDeps());

export const selectFocusedId = (s: ConnectionState) => s.focusedId;
export const selectActiveConfigs = (s: ConnectionState) => s.activeConfigs;
export const selectHydrated = (s: ConnectionState) => s.hydrated;
export const selectNotice = (s: ConnectionState) => s.notice;

