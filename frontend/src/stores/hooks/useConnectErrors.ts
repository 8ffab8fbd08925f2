import { useConnectionStore, type ConnectionState } from '../connectionStore';

const selectConnectErrors = (s: ConnectionState) => s.connectErrors;

export const useConnectErrors = () => useConnectionStore(selectConnectErrors);
