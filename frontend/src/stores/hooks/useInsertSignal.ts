import { useTabStore, type TabState } from '../tabStore';

const selectInsertSignal = (s: TabState) => s.insertSignal;

export const useInsertSignal = () => useTabStore(selectInsertSignal);
