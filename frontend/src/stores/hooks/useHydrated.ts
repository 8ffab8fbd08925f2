import { selectHydrated, useConnectionStore } from '../connectionStore';

export const useHydrated = () => useConnectionStore(selectHydrated);
