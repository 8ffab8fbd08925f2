import { useLayoutStore, type LayoutState } from '../layoutStore';

const selectResultsCollapsed = (s: LayoutState) => s.resultsCollapsed;

export const useResultsCollapsed = () => useLayoutStore(selectResultsCollapsed);
