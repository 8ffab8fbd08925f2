import { useConnectionStore, type ConnectionState } from '../connectionStore';

const selectIsConnecting = (s: ConnectionState) => s.isConnecting;

export const useIsConnecting = () => useConnectionStore(selectIsConnecting);
