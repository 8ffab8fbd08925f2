import { LosslessNumber } from 'lossless-json';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Channel, TOKEN_HEADER, invoke, parseJson, toJsonText } from './transport';

describe('JSON without loss of integer precision', () => {
  it.each([
    ['9007199254740993', '9007199254740993'],
    ['18446744073709551615', '18446744073709551615'],
    ['-9223372036854775808', '-9223372036854775808'],
  ])('keeps the digits of %s through a round trip', (text, digits) => {
    const parsed = parseJson(`{"id":${text}}`) as { id: unknown };
    expect(parsed.id).toBeInstanceOf(LosslessNumber);
    expect(toJsonText({ primaryKey: parsed })).toBe(`{"primaryKey":{"id":${digits}}}`);
  });

  it('reads numbers a double holds as plain numbers', () => {
    expect(parseJson('[1, -2, 0.5, 9007199254740991]')).toEqual([1, -2, 0.5, 9007199254740991]);
  });
});

function stubLocation(search: string) {
  vi.stubGlobal('location', { search });
}

describe('calls over the loopback host', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('posts the arguments with the token and resolves with the exact answer', async () => {
    stubLocation('?token=abc');
    const fetchMock = vi.fn(async () => new Response('{"rows":[[12345678901234567890]]}', { status: 200 }));
    vi.stubGlobal('fetch', fetchMock);

    const answer = (await invoke('plugin:store|get', { rid: 1 })) as { rows: unknown[][] };

    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe('/ipc/plugin%3Astore%7Cget');
    expect((init.headers as Record<string, string>)[TOKEN_HEADER]).toBe('abc');
    expect(init.body).toBe('{"rid":1}');
    expect(String(answer.rows[0]?.[0])).toBe('12345678901234567890');
  });

  it('rejects with the text of a refused call', async () => {
    stubLocation('?token=abc');
    vi.stubGlobal('fetch', async () => new Response('"Invalid input: File path is empty"', { status: 400 }));
    await expect(invoke('write_file', { path: '', content: '' })).rejects.toBe('Invalid input: File path is empty');
  });

  it('rejects without a host', async () => {
    stubLocation('');
    await expect(invoke('list_databases', {})).rejects.toMatch(/No host/);
  });
});

describe('calls through the desktop window', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('posts JSON text and settles each call once by its id', async () => {
    const posted: string[] = [];
    const win: Record<string, unknown> = {
      webkit: { messageHandlers: { quenfeldb: { postMessage: (m: string) => posted.push(m) } } },
    };
    vi.stubGlobal('window', win);
    const hooks = () => win.__quenfeldb as { reply(id: number, ok: boolean, t: string): void };

    const first = invoke('connect', { config: { id: 'x' } });
    const second = invoke('disconnect', { connectionId: 'x' });
    const [a, b] = posted.map((m) => JSON.parse(m) as { id: number; cmd: string });
    expect(a?.cmd).toBe('connect');
    expect(b?.cmd).toBe('disconnect');

    hooks().reply(b!.id, false, '"Connection not found: x"');
    hooks().reply(a!.id, true, '"x"');
    hooks().reply(a!.id, false, '"late"');
    await expect(first).resolves.toBe('x');
    await expect(second).rejects.toBe('Connection not found: x');
  });

  it('delivers channel events and writes a channel as its reference', () => {
    const win: Record<string, unknown> = { webkit: { messageHandlers: { quenfeldb: { postMessage() {} } } } };
    vi.stubGlobal('window', win);
    const seen: unknown[] = [];
    const channel = new Channel((p) => seen.push(p));
    expect(toJsonText({ handler: channel })).toBe(`{"handler":"__CHANNEL__:${channel.id}"}`);
    const hooks = win.__quenfeldb as { event(id: number, t: string): void };
    hooks.event(channel.id, '{"event":"Started"}');
    channel.close();
    hooks.event(channel.id, '{"event":"Finished"}');
    expect(seen).toEqual([{ event: 'Started' }]);
  });
});
