import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';
import { PERSIST_KEYS, PERSIST_VERSION } from './persistKeys';

export const EDITOR_HEIGHT_DEFAULT = 45;
export const EDITOR_HEIGHT_MIN = 15;
export const EDITOR_HEIGHT_MAX = 85;

export interface LayoutState {
  editorHeightPct: number;
  resultsCollapsed: boolean;
  setEditorHeightPct(value: number): void;
  resetEditorHeightPct(): void;
  setResultsCollapsed(flag: boolean): void;
  toggleResultsCollapsed(): void;
}

export const useLayoutStore = create<LayoutState>()(
  persist(
    (set) => ({
      editorHeightPct: EDITOR_HEIGHT_DEFAULT,
      resultsCollapsed: false,
      setEditorHeightPct: (value) =>
        set({ editorHeightPct: Math.min(EDITOR_HEIGHT_MAX, Math.max(EDITOR_HEIGHT_MIN, value)) }),
      resetEditorHeightPct: () => set({ editorHeightPct: EDITOR_HEIGHT_DEFAULT }),
      setResultsCollapsed: (flag) => set({ resultsCollapsed: flag }),
      toggleResultsCollapsed: () => set((s) => ({ resultsCollapsed: !s.resultsCollapsed })),
    }),
    {
      name: PERSIST_KEYS.layout,
      version: PERSIST_VERSION,
      storage: createJSONStorage(() => localStorage),
    },
  ),
);
