import { selectFocusedId, useConnectionStore } from '../connectionStore';

export const useFocusedId = () => useConnectionStore(selectFocusedId);
