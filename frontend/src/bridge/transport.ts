// The only module that talks to the host running the page. Two hosts exist:
//
// In the desktop window the shell puts window.__QDB_IPC__ in place before any
// page script: invoke(cmd, argsText) settles with the JSON text of the answer
// (resolved) or of the rejection (a JSON string for commands); channel(callback)
// registers a channel whose messages arrive as JSON text. Everything crosses as
// text so that integers beyond 2^53 keep their digits: the page reads and writes
// it with lossless-json.
//
// In a browser the page is served by `quenfeldb --serve` and calls
// POST /ipc/<command> with the token from its own address; channel messages wait
// on the host until GET /events collects them.

import type { JsonValue } from '../stores/types';
import { parseJson, toJsonText } from './jsonText';

export { parseJson, toJsonText };

type Listener = (payload: JsonValue) => void;

interface DesktopIpc {
  invoke(cmd: string, argsText: string): Promise<string>;
  channel(callback: (text: string) => void): number;
  unchannel(id: number): void;
}

declare global {
  interface Window {
    __QDB_IPC__?: DesktopIpc;
  }
}

export const TOKEN_HEADER = 'X-Quenfeldb-Token';

function desktopIpc(): DesktopIpc | undefined {
  return typeof window === 'undefined' ? undefined : window.__QDB_IPC__;
}

function pageToken(): string | null {
  if (typeof location === 'undefined') return null;
  return new URLSearchParams(location.search).get('token');
}

function readAnswer(text: string): JsonValue {
  try {
    return parseJson(text);
  } catch {
    throw `Unreadable answer from the host: ${text.slice(0, 200)}`;
  }
}

async function httpCall(cmd: string, args: object): Promise<JsonValue> {
  const token = pageToken();
  if (token === null) throw 'No host is running this page';
  const response = await fetch(`/ipc/${encodeURIComponent(cmd)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', [TOKEN_HEADER]: token },
    body: toJsonText(args),
  });
  const value = readAnswer(await response.text());
  if (response.status === 200) return value;
  throw value;
}

/** True when the page runs inside the desktop window. */
export function inDesktopShell(): boolean {
  return desktopIpc() !== undefined;
}

/** True when a host runs the page: the desktop window, or the loopback host with its token. */
export function hostAvailable(): boolean {
  return inDesktopShell() || pageToken() !== null;
}

/**
 * Calls a command or a plugin operation of the host. Resolves with the answer,
 * rejects with the host's rejection value (a text for commands).
 */
export async function invoke<T = JsonValue>(cmd: string, args: object = {}): Promise<T> {
  const ipc = desktopIpc();
  if (!ipc) return (await httpCall(cmd, args)) as T;
  let text: string;
  try {
    text = await ipc.invoke(cmd, toJsonText(args));
  } catch (rejection) {
    throw typeof rejection === 'string' ? readAnswer(rejection) : String(rejection);
  }
  return readAnswer(text) as T;
}

// Channels of the loopback host: ids are the page's own, messages are collected by polling.
const httpChannels = new Map<number, Listener>();
let nextHttpChannel = 1;
let polling = false;

async function pollEvents(): Promise<void> {
  const token = pageToken();
  if (polling || token === null) return;
  polling = true;
  try {
    while (httpChannels.size > 0) {
      let batch: JsonValue;
      try {
        const response = await fetch('/events', { headers: { [TOKEN_HEADER]: token } });
        if (response.status !== 200) return;
        batch = readAnswer(await response.text());
      } catch {
        return;
      }
      if (!Array.isArray(batch)) continue;
      for (const item of batch) {
        if (typeof item !== 'object' || item === null || Array.isArray(item)) continue;
        const record = item as { channel?: JsonValue; message?: JsonValue };
        const listener = typeof record.channel === 'number' ? httpChannels.get(record.channel) : undefined;
        listener?.(record.message ?? null);
      }
    }
  } finally {
    polling = false;
  }
}

/** A channel the host sends messages on; written into arguments as {"$channel": id}. */
export class Channel {
  readonly id: number;
  private readonly desktop: DesktopIpc | undefined;

  constructor(onMessage: Listener) {
    this.desktop = desktopIpc();
    if (this.desktop) {
      this.id = this.desktop.channel((text) => {
        try {
          onMessage(parseJson(text));
        } catch (e) {
          console.error('Unreadable message from the shell:', e);
        }
      });
    } else {
      this.id = nextHttpChannel++;
      httpChannels.set(this.id, onMessage);
      void pollEvents();
    }
  }

  close(): void {
    if (this.desktop) this.desktop.unchannel(this.id);
    else httpChannels.delete(this.id);
  }

  toJSON(): { $channel: number } {
    return { $channel: this.id };
  }
}
