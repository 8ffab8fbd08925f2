import { create } from 'zustand';
import { createJSONStorage, persist } from 'zustand/middleware';
import { PERSIST_KEYS, PERSIST_VERSION } from './persistKeys';
import { applyTheme, DEFAULT_THEME } from './themes';

export interface ThemeState {
  theme: string;
  setTheme(id: string): void;
}

export const useThemeStore = create<ThemeState>()(
  persist(
    (set) => ({
      theme: DEFAULT_THEME,
      setTheme: (id) => {
        applyTheme(id);
        set({ theme: id });
      },
    }),
    {
      name: PERSIST_KEYS.theme,
      version: PERSIST_VERSION,
      storage: createJSONStorage(() => localStorage),
      // Runs while the stored value is read, before the first drawing; without one nothing is applied.
      merge: (persisted, current) => {
        const stored = persisted as Partial<ThemeState> | undefined;
        if (stored && typeof stored.theme === 'string') applyTheme(stored.theme);
        return { ...current, ...stored };
      },
    },
  ),
);
