// Writes the saved-query list one pass at a time, each pass taking the list as
// it stands when the pass begins, so an older list never lands after a newer
// one. The first pass waits until the stored list has been read: writing
// earlier would replace it.

import type { SettingsFile } from './settingsFile';
import type { JsonValue } from './types';

export const PERSIST_ERROR = 'Failed to persist saved queries:';

/** The outcome of a write: null when the list was stored, else the failure's text. */
export type WriteOutcome = string | null;

export class SavedQueriesWriter {
  private waiting: Array<(outcome: WriteOutcome) => void> = [];
  private running: Promise<void> | null = null;

  constructor(
    private readonly file: SettingsFile,
    private readonly current: () => JsonValue,
    private readonly ready: Promise<void>,
  ) {}

  /** Stores the current list; settles with the outcome of the first pass that began after the call. */
  write(): Promise<WriteOutcome> {
    const outcome = new Promise<WriteOutcome>((resolve) => this.waiting.push(resolve));
    this.running ??= this.drain();
    return outcome;
  }

  private async drain(): Promise<void> {
    await this.ready;
    try {
      while (this.waiting.length > 0) {
        const settled = this.waiting;
        this.waiting = [];
        let outcome: WriteOutcome = null;
        try {
          await this.file.put(this.current());
        } catch (e) {
          console.error(PERSIST_ERROR, e);
          outcome = String(e);
        }
        for (const resolve of settled) resolve(outcome);
      }
    } finally {
      this.running = null;
    }
  }
}
