// A settings-store file of the shell, opened once per run and reused.

import { storeGet, storeLoad, storeSave, storeSet } from './plugins';
import type { JsonValue } from './types';

export interface SettingsFile {
  get(): Promise<JsonValue | undefined>;
  put(value: JsonValue): Promise<void>;
}

/** The file `path` holding one `key`. A failed opening is kept: later uses fail with the same error. */
export function settingsFile(path: string, key: string): SettingsFile {
  let opened: Promise<number> | null = null;
  const rid = () => (opened ??= storeLoad(path, key));
  return {
    async get() {
      return storeGet(await rid(), key);
    },
    async put(value) {
      const handle = await rid();
      await storeSet(handle, key, value);
      await storeSave(handle);
    },
  };
}
