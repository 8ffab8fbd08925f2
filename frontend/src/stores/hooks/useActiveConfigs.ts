import { selectActiveConfigs, useConnectionStore } from '../connectionStore';

export const useActiveConfigs = () => useConnectionStore(selectActiveConfigs);
