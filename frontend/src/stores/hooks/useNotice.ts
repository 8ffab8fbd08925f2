import { selectNotice, useConnectionStore } from '../connectionStore';

export const useNotice = () => useConnectionStore(selectNotice);
