// A settings-store file of the shell, opened once per run and reused.

import { storeGet, storeLoad, storeSave, storeSetAside, storeSet } from './plugins';
import type { JsonValue } from './types';

export interface SettingsFile {
  get(): Promise<JsonValue | undefined>;
  /** Writes the value; answers where an unreadable file was moved to make room, else null. */
  put(value: JsonValue): Promise<string | null>;
}

/**
 * The file `path` holding one `key`. A failed opening is kept for reading; the next
 * write moves the unreadable file aside under a new name and starts a fresh one.
 */
export function settingsFile(path: string, key: string): SettingsFile {
  let opened: Promise<number> | null = null;
  const rid = () => (opened ??= storeLoad(path, key));

  const reopen = async (): Promise<{ handle: number; movedTo: string | null }> => {
    try {
      return { handle: await rid(), movedTo: null };
    } catch {
      // Null when the file loads by now (mended or removed): then it is simply opened again.
      const movedTo = await storeSetAside(path);
      opened = storeLoad(path, key);
      return { handle: await opened, movedTo };
    }
  };

  return {
    async get() {
      return storeGet(await rid(), key);
    },
    async put(value) {
      const { handle, movedTo } = await reopen();
      await storeSet(handle, key, value);
      await storeSave(handle);
      return movedTo;
    },
  };
}
