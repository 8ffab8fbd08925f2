import { useThemeStore, type ThemeState } from '../themeStore';

const selectTheme = (s: ThemeState) => s.theme;

export const useTheme = () => useThemeStore(selectTheme);
