// The only module that talks to the host running the page. Two hosts exist:
//
// In the desktop window (WebKitGTK) the page posts the JSON text of
// {"id", "cmd", "args"} to window.webkit.messageHandlers.quenfeldb. The shell
// answers every id exactly once by calling
//   window.__quenfeldb.reply(id, ok, jsonText)
// where jsonText is the JSON text of the result (ok true) or of the rejection
// (ok false; a JSON string for commands). Events sent on a channel arrive as
//   window.__quenfeldb.event(channelId, jsonText).
// Both directions carry JSON as text so that integers beyond 2^53 keep their
// digits: the page parses and writes it with lossless-json.
//
// In a browser the page is served by `quenfeldb --serve` and calls
// POST /ipc/<command> with the token from its own address.

import { LosslessNumber, isSafeNumber, parse, stringify } from 'lossless-json';
import type { JsonValue } from '../stores/types';

/** Parses JSON text; integers and decimals a double cannot hold exactly stay LosslessNumber. */
export function parseJson(text: string): JsonValue {
  return parse(text, null, (value: string) =>
    isSafeNumber(value) ? Number(value) : new LosslessNumber(value),
  ) as JsonValue;
}

/** Writes JSON text; LosslessNumber values are written with their exact digits. */
export function toJsonText(value: unknown): string {
  return stringify(value) ?? 'null';
}

type Listener = (payload: JsonValue) => void;

interface PageHooks {
  reply(id: number, ok: boolean, jsonText: string): void;
  event(channelId: number, jsonText: string): void;
}

interface WebKitHandler {
  postMessage(message: string): void;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, WebKitHandler | undefined> };
    __quenfeldb?: PageHooks;
  }
}

export const TOKEN_HEADER = 'X-Quenfeldb-Token';
const HANDLER_NAME = 'quenfeldb';

let nextId = 1;
const pending = new Map<number, { resolve: (v: JsonValue) => void; reject: (e: JsonValue) => void }>();
const channels = new Map<number, Listener>();

function webkitHandler(): WebKitHandler | undefined {
  if (typeof window === 'undefined') return undefined;
  return window.webkit?.messageHandlers?.[HANDLER_NAME];
}

function installHooks(): void {
  if (typeof window === 'undefined' || window.__quenfeldb) return;
  window.__quenfeldb = {
    reply(id, ok, jsonText) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      let value: JsonValue;
      try {
        value = parseJson(jsonText);
      } catch {
        call.reject(`Unreadable answer from the shell: ${jsonText.slice(0, 200)}`);
        return;
      }
      if (ok) call.resolve(value);
      else call.reject(value);
    },
    event(channelId, jsonText) {
      const listener = channels.get(channelId);
      if (!listener) return;
      try {
        listener(parseJson(jsonText));
      } catch (e) {
        console.error('Unreadable event from the shell:', e);
      }
    },
  };
}

function pageToken(): string | null {
  if (typeof location === 'undefined') return null;
  return new URLSearchParams(location.search).get('token');
}

async function httpCall(cmd: string, args: object): Promise<JsonValue> {
  const token = pageToken();
  if (token === null) throw 'No host is running this page';
  const response = await fetch(`/ipc/${encodeURIComponent(cmd)}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', [TOKEN_HEADER]: token },
    body: toJsonText(args),
  });
  const text = await response.text();
  let value: JsonValue;
  try {
    value = parseJson(text);
  } catch {
    throw `Unreadable answer (HTTP ${response.status}): ${text.slice(0, 200)}`;
  }
  if (response.status === 200) return value;
  throw value;
}

/** True when the page runs inside the desktop window. */
export function inDesktopShell(): boolean {
  return webkitHandler() !== undefined;
}

/**
 * Calls a command or a plugin operation of the host. Resolves with the answer,
 * rejects with the host's rejection value (a text for commands).
 */
export function invoke<T = JsonValue>(cmd: string, args: object = {}): Promise<T> {
  const handler = webkitHandler();
  if (!handler) return httpCall(cmd, args) as Promise<T>;
  installHooks();
  const id = nextId++;
  return new Promise<T>((resolve, reject) => {
    pending.set(id, { resolve: resolve as (v: JsonValue) => void, reject });
    try {
      handler.postMessage(toJsonText({ id, cmd, args }));
    } catch (e) {
      pending.delete(id);
      reject(String(e));
    }
  });
}

/**
 * A channel the shell sends events on; passed as a plain argument it is written
 * as "__CHANNEL__:<id>". Only the desktop window delivers events.
 */
export class Channel {
  readonly id: number;
  constructor(onMessage: Listener) {
    installHooks();
    this.id = nextId++;
    channels.set(this.id, onMessage);
  }
  close(): void {
    channels.delete(this.id);
  }
  toJSON(): string {
    return `__CHANNEL__:${this.id}`;
  }
}
