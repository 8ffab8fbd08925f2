import { selectSavedQueries, useSavedQueryStore } from '../savedQueryStore';

export const useSavedQueries = () => useSavedQueryStore(selectSavedQueries);
