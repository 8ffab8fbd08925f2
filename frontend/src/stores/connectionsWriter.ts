// Writes the saved profiles: secrets to the credential store, the rest to
// "connections.json". Writes run one at a time and the latest list wins, so an
// older list can never land after a newer one. The entry of a removed profile is
// deleted only once a saved file no longer lists it. A profile whose entry could
// not be read keeps its entry untouched (a locked keyring at start must not lose
// every stored password on the next edit). Entries of the file that are not
// readable profiles go back to the file as they were, near their old places.

import type { ProfileSecrets } from './commands';
import { hasSecrets, secretsOf, withoutSecrets } from './secrets';
import type { SettingsFile } from './settingsFile';
import type { ConnectionConfig, JsonValue } from './types';

export interface CredentialOps {
  read(id: string): Promise<ProfileSecrets | null>;
  write(id: string, secrets: ProfileSecrets): Promise<unknown>;
  remove(id: string): Promise<unknown>;
}

export interface WriterHooks {
  /** Ids whose credential entry could not be read yet. */
  unreadIds(): ReadonlySet<string>;
  /** A retried read of an unread entry succeeded. */
  entryRead(id: string, secrets: ProfileSecrets | null): void;
  /** The outcome of the pass's secret writes: null when all succeeded. */
  secretWriteResult(error: string | null): void;
  /** The outcome for one profile: its secrets' write failure, or null. */
  secretWritten(id: string, error: string | null): void;
  /** The file could not be opened and was moved to this path before a fresh one was written. */
  fileSetAside(path: string): void;
}

/** A file entry that is not a readable profile, and its index in the file. */
export interface KeptEntry {
  at: number;
  value: JsonValue;
}

export const PERSIST_ERROR = 'Failed to persist connections:';

export class ConnectionsWriter {
  private latest: ConnectionConfig[] | null = null;
  private running: Promise<void> | null = null;
  private readonly removed = new Set<string>();
  private kept: KeptEntry[] = [];

  constructor(
    private readonly file: SettingsFile,
    private readonly credentials: CredentialOps,
    private readonly hooks: WriterHooks,
  ) {}

  /** Queues the whole list; resolves once every queued list has been handled. */
  write(list: ConnectionConfig[]): Promise<void> {
    this.latest = list;
    this.running ??= this.drain();
    return this.running;
  }

  /** The profile's entry goes once a saved file no longer lists it. */
  forget(id: string): void {
    this.removed.add(id);
  }

  /** Entries of the loaded file to write back untouched. */
  keepEntries(entries: KeptEntry[]): void {
    this.kept = entries;
  }

  /** A profile of that id was saved again: its entry stays. */
  keep(id: string): void {
    this.removed.delete(id);
  }

  private async drain(): Promise<void> {
    try {
      while (this.latest) {
        const list = this.latest;
        this.latest = null;
        await this.writeOnce(list);
      }
    } finally {
      this.running = null;
    }
  }

  private async writeOnce(list: ConnectionConfig[]): Promise<void> {
    const unread = this.hooks.unreadIds();
    let secretError: string | null = null;
    for (const profile of list) {
      if (unread.has(profile.id)) {
        await this.retryRead(profile.id);
        continue;
      }
      const secrets = secretsOf(profile);
      let failure: string | null = null;
      try {
        if (hasSecrets(secrets)) await this.credentials.write(profile.id, secrets);
        else await this.credentials.remove(profile.id);
      } catch (e) {
        console.error(PERSIST_ERROR, e);
        if (hasSecrets(secrets)) failure = String(e);
      }
      secretError ??= failure;
      this.hooks.secretWritten(profile.id, failure);
    }
    this.hooks.secretWriteResult(secretError);

    const records = list.map((p) => (unread.has(p.id) ? p : withoutSecrets(p))) as unknown as JsonValue[];
    for (const { at, value } of this.kept) records.splice(Math.min(at, records.length), 0, value);
    try {
      const movedTo = await this.file.put(records);
      if (movedTo !== null) this.hooks.fileSetAside(movedTo);
    } catch (e) {
      console.error(PERSIST_ERROR, e);
      return;
    }

    const listed = new Set(list.map((p) => p.id));
    for (const id of [...this.removed]) {
      if (listed.has(id)) continue;
      try {
        await this.credentials.remove(id);
        this.removed.delete(id);
      } catch (e) {
        console.error(PERSIST_ERROR, e);
      }
    }
  }

  private async retryRead(id: string): Promise<void> {
    try {
      this.hooks.entryRead(id, await this.credentials.read(id));
    } catch {
      // Still unreadable: the entry stays as it is.
    }
  }
}
