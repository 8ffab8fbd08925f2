import { LosslessNumber } from 'lossless-json';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { QueryResult } from '../stores/types';
import { type AnswerPiece, TEXT_ROWS_FROM, TextRows } from './resultText';
import { Channel, TOKEN_HEADER, invoke, invokeResult, parseJson, toJsonText } from './transport';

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

  it('reads an answer that arrives in pieces, characters split between them', async () => {
    stubLocation('?token=abc');
    const bytes = new TextEncoder().encode('{"name":"é ✓ 😀","id":12345678901234567890}');
    vi.stubGlobal('fetch', async () => {
      const body = new ReadableStream<Uint8Array>({
        start(controller) {
          for (let at = 0; at < bytes.length; at += 3) controller.enqueue(bytes.slice(at, at + 3));
          controller.close();
        },
      });
      return new Response(body, { status: 200 });
    });
    const answer = (await invoke('get_rows', {})) as { name: string; id: unknown };
    expect(answer.name).toBe('é ✓ 😀');
    expect(String(answer.id)).toBe('12345678901234567890');
  });

  it('rejects with the text of a refused call', async () => {
    stubLocation('?token=abc');
    vi.stubGlobal('fetch', async () => new Response('"Invalid input: File path is empty"', { status: 400 }));
    await expect(invoke('write_file', { path: '', content: '' })).rejects.toBe('Invalid input: File path is empty');
  });

  it('collects channel messages from /events while a channel is open', async () => {
    stubLocation('?token=abc');
    const seen: unknown[] = [];
    let polls = 0;
    let channel!: Channel;
    vi.stubGlobal('fetch', async (url: string) => {
      expect(url).toBe('/events');
      await Promise.resolve();
      polls++;
      const body = `[{"channel":${channel.id},"message":{"event":"qdb://resize","id":1}},{"channel":999,"message":1}]`;
      if (polls === 2) channel.close();
      return new Response(polls <= 2 ? body : '[]', { status: 200 });
    });
    channel = new Channel((m) => seen.push(m));
    await vi.waitFor(() => expect(polls).toBe(2));
    await new Promise((r) => setTimeout(r, 10));
    // The second batch came after the channel closed; polling then stops.
    expect(seen).toEqual([{ event: 'qdb://resize', id: 1 }]);
    expect(polls).toBe(2);
  });

  /** A response whose body arrives in pieces of `piece` bytes. */
  function piecewise(text: string, piece: number): Response {
    const bytes = new TextEncoder().encode(text);
    const body = new ReadableStream<Uint8Array>({
      start(controller) {
        for (let at = 0; at < bytes.length; at += piece) controller.enqueue(bytes.slice(at, at + piece));
        controller.close();
      },
    });
    return new Response(body, { status: 200 });
  }

  it('keeps the rows of a large result as its text, the body read in pieces', async () => {
    stubLocation('?token=abc');
    const rows = Array.from({ length: 40000 }, (_, i) => `[${i},"row ${i} é",{"k":[${i}]}]`);
    rows[7] = '[12345678901234567890,"big",null]';
    const text = `{"columns":[{"name":"id"}],"rows":[${rows.join(',')}],"affectedRows":0,"executionTimeMs":3}`;
    expect(text.length).toBeGreaterThan(TEXT_ROWS_FROM);
    vi.stubGlobal('fetch', async () => piecewise(text, 7001));

    const answer = await invokeResult<QueryResult>('execute_query', {});

    expect(answer.rows).toBeInstanceOf(TextRows);
    expect(answer.rows.length).toBe(40000);
    expect(answer.rows.at(39999)).toEqual([39999, 'row 39999 é', { k: [39999] }]);
    expect(String(answer.rows.at(7)?.[0])).toBe('12345678901234567890');
    expect(answer.columns).toEqual([{ name: 'id' }]);
    expect(answer.executionTimeMs).toBe(3);
  });

  it('rejects a refused result call with its text, and an unreadable result', async () => {
    stubLocation('?token=abc');
    vi.stubGlobal('fetch', async () => new Response('"Database error: no such table: t"', { status: 400 }));
    await expect(invokeResult('execute_query', {})).rejects.toBe('Database error: no such table: t');
    vi.stubGlobal('fetch', async () => new Response('{"rows":[[1', { status: 200 }));
    await expect(invokeResult('execute_query', {})).rejects.toMatch(/^Unreadable answer from the host: \{"rows"/);
  });

  it('rejects without a host', async () => {
    stubLocation('');
    await expect(invoke('list_databases', {})).rejects.toMatch(/No host/);
  });
});

describe('calls through the desktop window', () => {
  afterEach(() => vi.unstubAllGlobals());

  /** The shell's injected channels and answers taken as texts; calls go to the page's own origin. */
  function desktop() {
    const channels = new Map<number, (text: string) => void>();
    const answers = new Map<string, AnswerPiece[]>();
    let next = 1;
    let nextAnswer = 1;
    vi.stubGlobal('location', { search: '' });
    vi.stubGlobal('window', {
      __QDB_IPC__: {
        channel: (cb: (text: string) => void) => {
          channels.set(next, cb);
          return next++;
        },
        unchannel: (id: number) => channels.delete(id),
        answer: () => {
          const id = `page-${nextAnswer++}`;
          answers.set(id, []);
          return id;
        },
        take: async (id: string) => {
          const texts = answers.get(id) ?? [];
          answers.delete(id);
          return texts;
        },
        forget: (id: string) => answers.delete(id),
      },
    });
    return { channels, answers };
  }

  /** A response that says its body went as texts to answer `id` (whatever it carries itself). */
  const byTexts = (id: string, status = 200) =>
    new Response('not the answer', { status, headers: { 'X-Quenfeldb-Answer': id } });

  it('posts the arguments as JSON text without a token and reads answers without loss', async () => {
    desktop();
    const fetchMock = vi.fn(async (url: string) =>
      url === '/ipc/update_row'
        ? new Response('[9223372036854775807]', { status: 200 })
        : new Response('"Connection not found: x"', { status: 400 }),
    );
    vi.stubGlobal('fetch', fetchMock);

    const first = invoke('update_row', { primaryKey: { id: parseJson('18446744073709551615') } });
    const second = invoke('disconnect', { connectionId: 'x' });

    const sent = (fetchMock.mock.calls as unknown as Array<[string, RequestInit]>).map(([url, init]) => [
      url,
      init.method,
      init.body,
      TOKEN_HEADER in (init.headers as Record<string, string>),
    ]);
    expect(sent).toEqual([
      ['/ipc/update_row', 'POST', '{"primaryKey":{"id":18446744073709551615}}', false],
      ['/ipc/disconnect', 'POST', '{"connectionId":"x"}', false],
    ]);
    expect(String(((await first) as unknown[])[0])).toBe('9223372036854775807');
    await expect(second).rejects.toBe('Connection not found: x');
  });

  it('delivers channel messages until the channel closes, and writes it as a reference', () => {
    const { channels } = desktop();
    const seen: unknown[] = [];
    const channel = new Channel((p) => seen.push(p));
    expect(toJsonText({ handler: channel })).toBe(`{"handler":{"$channel":${channel.id}}}`);
    channels.get(channel.id)?.('{"event":"Started"}');
    channel.close();
    expect(channels.has(channel.id)).toBe(false);
    expect(seen).toEqual([{ event: 'Started' }]);
  });

  it('takes a large answer as the pieces the window handed over, and lets an unused one go', async () => {
    const { answers } = desktop();
    const rows = Array.from({ length: 40000 }, (_, i) => `[${i},"row ${i} é 😀",{"k":[${i}]}]`);
    rows[7] = '[12345678901234567890,"big",null]';
    const text = `{"columns":[{"name":"id"}],"rows":[${rows.join(',')}],"affectedRows":0,"executionTimeMs":3}`;
    const sentIds: string[] = [];
    vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
      const id = (init.headers as Record<string, string>)['X-Quenfeldb-Answer'] as string;
      sentIds.push(id);
      if (url === '/ipc/execute_query') {
        for (let at = 0; at < text.length; at += 70001) answers.get(id)?.push(text.slice(at, at + 70001));
        return byTexts(id);
      }
      if (url === '/ipc/get_rows') {
        // A wide piece comes as its bytes.
        answers.get(id)?.push('[12345678', new TextEncoder().encode('901234567890,"✓"]'));
        return byTexts(id);
      }
      // Another id than the one sent: the body is the answer.
      if (url === '/ipc/stale') return byTexts(`${id}0`);
      return new Response('"small"', { status: 200 });
    });

    const answer = await invokeResult<QueryResult>('execute_query', {});
    expect(answer.rows).toBeInstanceOf(TextRows);
    expect(answer.rows.length).toBe(40000);
    expect(answer.rows.at(39999)).toEqual([39999, 'row 39999 é 😀', { k: [39999] }]);
    expect(String(answer.rows.at(7)?.[0])).toBe('12345678901234567890');
    expect(answer.executionTimeMs).toBe(3);
    const got = (await invoke('get_rows', {})) as unknown[];
    expect([String(got[0]), got[1]]).toEqual(['12345678901234567890', '✓']);
    expect(await invoke('small', {})).toBe('small');
    await expect(invoke('stale', {})).rejects.toMatch(/^Unreadable answer from the host: not the answer/);
    // Each call asked under an id of its own, and none is left behind.
    expect(new Set(sentIds).size).toBe(4);
    expect(answers.size).toBe(0);
  });

  it('rejects with the text of a refused call handed over as texts', async () => {
    const { answers } = desktop();
    vi.stubGlobal('fetch', async (_url: string, init: RequestInit) => {
      const id = (init.headers as Record<string, string>)['X-Quenfeldb-Answer'] as string;
      answers.get(id)?.push('"Database error: ', 'no such table: t"');
      return byTexts(id, 400);
    });
    await expect(invokeResult('execute_query', {})).rejects.toBe('Database error: no such table: t');
  });
});
