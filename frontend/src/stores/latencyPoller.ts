// Times a ping of every open connection now and every 30 s; a failed or slow
// ping keeps the last good value. A connection whose last ping has not come
// back gets no new one: on a stalled server each would hold a call open.

export const LATENCY_INTERVAL_MS = 30_000;
export const PING_TIMEOUT_MS = 5_000;

export type LatencyMap = Record<string, number>;

function withTimeout<T>(promise: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('timeout')), ms);
    promise.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e: unknown) => {
        clearTimeout(timer);
        reject(e instanceof Error ? e : new Error(String(e)));
      },
    );
  });
}

export class LatencyPoller {
  private map: LatencyMap = {};
  private running = false;
  private timer: ReturnType<typeof setInterval> | null = null;
  private key: string | null = null;
  /** Ids whose ping has not settled yet, timed out or not. */
  private readonly inFlight = new Set<string>();

  constructor(
    private readonly ping: (id: string) => Promise<number>,
    private readonly onChange: (map: LatencyMap) => void,
  ) {}

  /** Called with the current open ids; restarts the timer whenever the list changes. */
  watch(ids: readonly string[]): void {
    const key = ids.join(',');
    if (key === this.key) return;
    this.key = key;
    this.stopTimer();
    if (key === '') {
      this.map = {};
      this.onChange(this.map);
      return;
    }
    const list = key.split(',').filter((id) => id !== '');
    void this.pass(list);
    this.timer = setInterval(() => void this.pass(list), LATENCY_INTERVAL_MS);
  }

  stop(): void {
    this.stopTimer();
    this.key = null;
  }

  private stopTimer(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  private async pass(ids: string[]): Promise<void> {
    if (this.running || ids.length === 0) return;
    this.running = true;
    try {
      const results = await Promise.allSettled(ids.map((id) => this.pingOnce(id)));
      const next: LatencyMap = {};
      ids.forEach((id, i) => {
        const previous = this.map[id];
        if (previous !== undefined) next[id] = previous;
        const r = results[i];
        if (r?.status === 'fulfilled') next[id] = r.value;
      });
      this.map = next;
      this.onChange(next);
    } finally {
      this.running = false;
    }
  }

  private pingOnce(id: string): Promise<number> {
    if (this.inFlight.has(id)) return Promise.reject(new Error('previous ping still running'));
    this.inFlight.add(id);
    const settled = this.ping(id).finally(() => this.inFlight.delete(id));
    return withTimeout(settled, PING_TIMEOUT_MS);
  }
}

export type LatencyLevel = 'good' | 'fair' | 'slow';

export function latencyLevel(ms: number): LatencyLevel {
  if (ms < 50) return 'good';
  if (ms < 200) return 'fair';
  return 'slow';
}
