import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LatencyPoller, latencyLevel, type LatencyMap } from './latencyPoller';

describe('latency poller', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function poller(ping: (id: string) => Promise<number>) {
    const maps: LatencyMap[] = [];
    const p = new LatencyPoller(ping, (m) => maps.push(m));
    return { p, maps, last: () => maps[maps.length - 1] };
  }

  it('pings at once and every 30 s; a timed-out or failed ping keeps the last value', async () => {
    const answers: Record<string, Array<number | 'fail' | 'hang'>> = { a: [12, 'hang'], b: ['fail', 40] };
    const { p, last } = poller((id) => {
      const next = answers[id]?.shift();
      if (next === 'fail') return Promise.reject(new Error('Connection not found'));
      if (next === 'hang') return new Promise<number>((r) => setTimeout(() => r(1), 6_000));
      return Promise.resolve(next ?? 0);
    });
    p.watch(['a', 'b']);
    await vi.advanceTimersByTimeAsync(0);
    expect(last()).toEqual({ a: 12 });

    await vi.advanceTimersByTimeAsync(30_000 + 5_000);
    expect(last()).toEqual({ a: 12, b: 40 });
    p.stop();
  });

  it('skips a pass while one runs, so a new id waits for the next tick', async () => {
    let release!: () => void;
    const slow = new Promise<void>((r) => (release = r));
    const { p, last } = poller(async (id) => {
      if (id === 'a') await slow;
      return id === 'a' ? 5 : 7;
    });
    p.watch(['a']);
    p.watch(['a', 'b']);
    release();
    await vi.advanceTimersByTimeAsync(0);
    expect(last()).toEqual({ a: 5 });
    await vi.advanceTimersByTimeAsync(30_000);
    expect(last()).toEqual({ a: 5, b: 7 });
    p.stop();
  });

  it('sends no new ping to a connection whose last one has not come back', async () => {
    const pending: Array<() => void> = [];
    const ping = vi.fn((id: string) =>
      id === 'stalled' ? new Promise<number>((r) => pending.push(() => r(900))) : Promise.resolve(4),
    );
    const { p, last } = poller(ping);
    p.watch(['stalled', 'ok']);
    await vi.advanceTimersByTimeAsync(3 * 30_000 + 5_000);
    const calls = (id: string) => ping.mock.calls.filter(([called]) => called === id).length;
    expect(calls('stalled')).toBe(1);
    expect(calls('ok')).toBe(4);
    expect(last()).toEqual({ ok: 4 });

    // Once it answers, even after the pass gave up on it, the next tick pings it again.
    pending.shift()?.();
    await vi.advanceTimersByTimeAsync(30_000);
    expect(calls('stalled')).toBe(2);
    p.stop();
  });

  it('empties the map and stops timing when no connection is open', async () => {
    const ping = vi.fn(async () => 3);
    const { p, last } = poller(ping);
    p.watch(['a']);
    await vi.advanceTimersByTimeAsync(0);
    p.watch([]);
    expect(last()).toEqual({});
    await vi.advanceTimersByTimeAsync(90_000);
    expect(ping).toHaveBeenCalledTimes(1);
  });

  it.each([
    [49, 'good'],
    [50, 'fair'],
    [199, 'fair'],
    [200, 'slow'],
  ])('%i ms is %s', (ms, level) => {
    expect(latencyLevel(ms)).toBe(level);
  });
});
