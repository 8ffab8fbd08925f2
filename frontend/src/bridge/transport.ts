// The only module that talks to the host running the page. Two hosts exist,
// and calls reach both the same way: POST /ipc/<command> on the page's own
// origin with the arguments' JSON text; the answer's body is the result's JSON
// text (200) or the rejection's (otherwise, a JSON string for commands).
// Everything crosses as text so that integers beyond 2^53 keep their digits:
// the page reads and writes it with lossless-json. A large query result keeps
// its rows as the answer's bytes (resultText.ts).
//
// In the desktop window the origin is the program's own scheme
// (quenfeldb://localhost), and the shell puts window.__QDB_IPC__ in place
// before any page script: channel(callback) registers a channel whose
// messages arrive as JSON text.
//
// In a browser the page is served by `quenfeldb --serve`: calls carry the token
// from the page's address, and channel messages wait on the host until
// GET /events collects them.

import type { JsonValue } from '../stores/types';
import { parseJson, toJsonText } from './jsonText';
import { type AnswerPiece, readResultAnswer } from './resultText';

export { parseJson, toJsonText };

type Listener = (payload: JsonValue) => void;

interface DesktopIpc {
  /** True when the window paints without a compositor. */
  readonly paintsInSoftware?: boolean;
  channel(callback: (text: string) => void): number;
  unchannel(id: number): void;
  /** Asks for a large answer as texts: the id to send in ANSWER_HEADER. */
  answer?(): string;
  /** The pieces of that answer, once all arrived: texts, or the UTF-8 bytes of wide ones. */
  take?(id: string): Promise<AnswerPiece[]>;
  forget?(id: string): void;
}

declare global {
  interface Window {
    __QDB_IPC__?: DesktopIpc;
  }
}

export const TOKEN_HEADER = 'X-Quenfeldb-Token';

// The window hands a large answer over as texts outside the response, whose
// body it reads to the page far more slowly; a response with this header
// (the id the page sent) has its body there.
const ANSWER_HEADER = 'X-Quenfeldb-Answer';

function desktopIpc(): DesktopIpc | undefined {
  return typeof window === 'undefined' ? undefined : window.__QDB_IPC__;
}

function pageToken(): string | null {
  if (typeof location === 'undefined') return null;
  return new URLSearchParams(location.search).get('token');
}

/**
 * The body as the pieces it arrived in, read chunk by chunk: WebKit's own
 * text() and arrayBuffer() gather a large body about three times as slowly
 * and in more copies, and a copy into one buffer holds the answer twice until
 * the pieces are collected.
 */
async function bodyChunks(response: Response): Promise<Uint8Array[]> {
  if (!response.body) return [new Uint8Array(await response.arrayBuffer())];
  const chunks: Uint8Array[] = [];
  const reader = response.body.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    chunks.push(value);
  }
  return chunks;
}

function textOf(chunks: readonly AnswerPiece[]): string {
  const decoder = new TextDecoder();
  const pieces = chunks.map((chunk) => (typeof chunk === 'string' ? chunk : decoder.decode(chunk, { stream: true })));
  pieces.push(decoder.decode());
  return pieces.join('');
}

function readAnswer(text: string): JsonValue {
  try {
    return parseJson(text);
  } catch {
    throw `Unreadable answer from the host: ${text.slice(0, 200)}`;
  }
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
  const { ok, chunks } = await post(cmd, args);
  const value = readAnswer(textOf(chunks));
  if (ok) return value as T;
  throw value;
}

/**
 * Calls a command that answers a query result, as invoke does; a large
 * result's rows stay the answer's text and are read as they are asked for.
 */
export async function invokeResult<T>(cmd: string, args: object = {}): Promise<T> {
  const { ok, chunks } = await post(cmd, args);
  if (!ok) throw readAnswer(textOf(chunks));
  try {
    return readResultAnswer(chunks) as T;
  } catch {
    throw `Unreadable answer from the host: ${textOf(chunks.slice(0, 8)).slice(0, 200)}`;
  }
}

async function post(cmd: string, args: object): Promise<{ ok: boolean; chunks: AnswerPiece[] }> {
  const headers: Record<string, string> = { 'Content-Type': 'application/json' };
  const desktop = desktopIpc();
  let answer: string | undefined;
  if (!desktop) {
    const token = pageToken();
    if (token === null) throw 'No host is running this page';
    headers[TOKEN_HEADER] = token;
  } else if (desktop.answer && desktop.take && desktop.forget) {
    answer = desktop.answer();
    headers[ANSWER_HEADER] = answer;
  }
  try {
    const response = await fetch(`/ipc/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      headers,
      body: toJsonText(args),
    });
    const ok = response.status === 200;
    if (answer !== undefined && response.headers.get(ANSWER_HEADER) === answer) {
      const pieces = await desktop!.take!(answer);
      answer = undefined;
      return { ok, chunks: pieces };
    }
    return { ok, chunks: await bodyChunks(response) };
  } finally {
    if (answer !== undefined) desktop!.forget!(answer);
  }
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
