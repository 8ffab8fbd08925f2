import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';
import { PERSIST_KEYS, PERSIST_VERSION } from './persistKeys';

export const FONT_SIZE_DEFAULT = 12;
export const FONT_SIZE_MIN = 10;
export const FONT_SIZE_MAX = 16;

export interface FontSizeState {
  fontSize: number;
  increase(): void;
  decrease(): void;
}

export const useFontSizeStore = create<FontSizeState>()(
  persist(
    (set) => ({
      fontSize: FONT_SIZE_DEFAULT,
      increase: () => set((s) => ({ fontSize: Math.min(FONT_SIZE_MAX, s.fontSize + 1) })),
      decrease: () => set((s) => ({ fontSize: Math.max(FONT_SIZE_MIN, s.fontSize - 1) })),
    }),
    {
      name: PERSIST_KEYS.fontSize,
      version: PERSIST_VERSION,
      storage: createJSONStorage(() => localStorage),
    },
  ),
);
