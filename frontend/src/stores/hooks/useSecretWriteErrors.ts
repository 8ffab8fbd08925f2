import { useConnectionStore, type ConnectionState } from '../connectionStore';

const selectSecretWriteErrors = (s: ConnectionState) => s.secretWriteErrors;

export const useSecretWriteErrors = () => useConnectionStore(selectSecretWriteErrors);
