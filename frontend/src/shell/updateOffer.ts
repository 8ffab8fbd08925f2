// What the update check reads from the shell's updater, and the rules of the
// dialog that do not depend on the page.

import type { UpdateOffer } from '../stores/plugins';
import type { JsonValue } from '../stores/types';

/** The offer as the dialog shows it. */
export interface UpdateInfo {
  version: string;
  /** The manifest's publication date as the shell reports it; empty when none. */
  date: string;
  /** The release notes; empty when none. */
  body: string;
  mandatory: boolean;
}

/** The two questions the check asks before it has an offer. */
export interface UpdateSource {
  isPackagedMsix(): Promise<boolean>;
  check(): Promise<UpdateOffer | null>;
}

/** Compulsory only when the manifest's own member is the JSON value true (not "true", not 1). */
export function isMandatory(rawJson: JsonValue | undefined): boolean {
  if (typeof rawJson !== 'object' || rawJson === null || Array.isArray(rawJson)) return false;
  return (rawJson as { mandatory?: JsonValue }).mandatory === true;
}

/**
 * The offered update with the shell's handle, or null when none is offered.
 * A program installed from an MSIX package is updated through the package and
 * never asks the update server. Failures are the caller's to log.
 */
export async function findUpdate(source: UpdateSource): Promise<{ info: UpdateInfo; handle: UpdateOffer } | null> {
  if ((await source.isPackagedMsix()) === true) return null;
  const handle = await source.check();
  if (handle === null || handle === undefined) return null;
  return {
    handle,
    info: {
      version: handle.version,
      date: handle.date ?? '',
      body: handle.body ?? '',
      mandatory: isMandatory(handle.rawJson),
    },
  };
}

/**
 * The percentage after one progress event of the download. It counts pieces, not
 * bytes, and holds at 99 until the download has finished.
 */
export function progressAfter(progress: number, event: JsonValue): number {
  const name =
    typeof event === 'object' && event !== null && !Array.isArray(event)
      ? (event as { event?: JsonValue }).event
      : undefined;
  switch (name) {
    case 'Started':
      return 0;
    case 'Progress':
      return Math.min(progress + 1, 99);
    case 'Finished':
      return 100;
    default:
      return progress;
  }
}

/** The text a failed update shows: an error object's message, else a fixed text. */
export function failureText(error: unknown): string {
  return error instanceof Error ? error.message : 'Falha ao instalar atualização';
}

/**
 * The publication date as "5 de março de 2025", in the user's time zone unless one
 * is given. A text that is no date is shown as it came.
 */
export function formatUpdateDate(text: string, timeZone?: string): string {
  const time = Date.parse(text);
  if (Number.isNaN(time)) return text;
  return new Intl.DateTimeFormat('pt-BR', {
    day: 'numeric',
    month: 'long',
    year: 'numeric',
    ...(timeZone === undefined ? {} : { timeZone }),
  }).format(time);
}
