import { latencyLevel } from '../stores/latencyPoller';

export function LatencyBadge({ ms }: { ms: number }) {
  return <span className={`latency-badge latency-${latencyLevel(ms)}`}>{ms}ms</span>;
}
