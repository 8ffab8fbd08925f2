import { useConnectionStore, type ConnectionState } from '../connectionStore';

const selectSaved = (s: ConnectionState) => s.saved;

export const useSaved = () => useConnectionStore(selectSaved);
