// The shell's own operations that the page uses, over the same bridge as the commands.

import { Channel, invoke } from '../bridge/transport';
import type { JsonValue } from './types';

// Settings store: JSON files in the per-user config folder, named by a bare file name.
export const storeLoad = (path: string, key: string) =>
  invoke<number>('plugin:store|load', { path, options: { autoSave: true, defaults: { [key]: [] } } });

/** The key's value, or undefined when the key does not exist. */
export async function storeGet(rid: number, key: string): Promise<JsonValue | undefined> {
  const answer = await invoke<[JsonValue, boolean]>('plugin:store|get', { rid, key });
  const [value, exists] = answer;
  return exists ? value : undefined;
}

export const storeSet = (rid: number, key: string, value: JsonValue) =>
  invoke<null>('plugin:store|set', { rid, key, value });

export const storeSave = (rid: number) => invoke<null>('plugin:store|save', { rid });

/** Moves a file that exists but does not load out of the way; its new path, or null when it loads. */
export const storeSetAside = (path: string) => invoke<string | null>('plugin:store|set_aside', { path });

// Window control.
export const windowMinimize = (label: string) => invoke<null>('plugin:window|minimize', { label });
export const windowToggleMaximize = (label: string) =>
  invoke<null>('plugin:window|toggle_maximize', { label });
export const windowClose = (label: string) => invoke<null>('plugin:window|close', { label });
export const windowIsMaximized = (label: string) =>
  invoke<boolean>('plugin:window|is_maximized', { label });

/** The event the shell sends whenever the window changes size or state. */
export const WINDOW_RESIZED_EVENT = 'qdb://resize';

/** Listens for an event of the window; resolves to a function that stops listening. */
export async function listenWindowEvent(
  event: string,
  label: string,
  handler: (payload: JsonValue) => void,
): Promise<() => void> {
  const channel = new Channel(handler);
  let eventId: number;
  try {
    eventId = await invoke<number>('plugin:event|listen', {
      event,
      target: { kind: 'Window', label },
      handler: channel,
    });
  } catch (e) {
    channel.close();
    throw e;
  }
  return () => {
    channel.close();
    invoke('plugin:event|unlisten', { event, eventId }).catch(() => {});
  };
}

// File dialogs: the chosen path, or null when the user cancels.
export interface DialogFilter {
  name: string;
  extensions: string[];
}

export const dialogOpen = (title: string, filters: DialogFilter[]) =>
  invoke<string | null>('plugin:dialog|open', {
    options: { title, filters, multiple: false, directory: false },
  });

export const dialogSave = (filters: DialogFilter[], defaultPath: string) =>
  invoke<string | null>('plugin:dialog|save', { options: { filters, defaultPath } });

// Updater and restart.
export interface UpdateOffer {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  rawJson: JsonValue;
}

export const updaterCheck = () => invoke<UpdateOffer | null>('plugin:updater|check', {});

export function updaterDownloadAndInstall(rid: number, onEvent: (event: JsonValue) => void): Promise<null> {
  const channel = new Channel(onEvent);
  return invoke<null>('plugin:updater|download_and_install', { onEvent: channel, rid }).finally(() =>
    channel.close(),
  );
}

export const processRestart = () => invoke<null>('plugin:process|restart', {});
