import { useLayoutStore, type LayoutState } from '../layoutStore';

const selectEditorHeightPct = (s: LayoutState) => s.editorHeightPct;

export const useEditorHeightPct = () => useLayoutStore(selectEditorHeightPct);
