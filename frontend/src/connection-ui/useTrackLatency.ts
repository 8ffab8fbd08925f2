import { useEffect, useRef, useState } from 'react';
import { ping_connection } from '../stores/commands';
import { LatencyPoller, type LatencyMap } from '../stores/latencyPoller';

/** The last measured ping of each open connection, refreshed every 30 seconds. */
export function useTrackLatency(ids: readonly string[]): LatencyMap {
  const [map, setMap] = useState<LatencyMap>({});
  const poller = useRef<LatencyPoller | null>(null);
  poller.current ??= new LatencyPoller((id) => ping_connection(id), setMap);

  const key = ids.join(',');
  useEffect(() => {
    poller.current?.watch(key === '' ? [] : key.split(','));
  }, [key]);
  useEffect(() => () => poller.current?.stop(), []);
  return map;
}
