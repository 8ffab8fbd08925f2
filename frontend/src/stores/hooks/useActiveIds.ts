import { useConnectionStore, type ConnectionState } from '../connectionStore';

const selectActiveIds = (s: ConnectionState) => s.activeIds;

export const useActiveIds = () => useConnectionStore(selectActiveIds);
