export interface Theme {
  id: string;
  name: string;
  swatch: string;
}

export const THEMES: readonly Theme[] = [
  { id: 'dark', name: 'Dark', swatch: '#6366f1' },
  { id: 'blue', name: 'Ocean', swatch: '#3b82f6' },
  { id: 'emerald', name: 'Forest', swatch: '#10b981' },
  { id: 'rose', name: 'Rose', swatch: '#f43f5e' },
  { id: 'amber', name: 'Amber', swatch: '#f59e0b' },
  { id: 'midnight', name: 'Midnight', swatch: '#a78bfa' },
];

export const DEFAULT_THEME = 'dark';

/** Dark is the root element's own palette; every other theme is selected by data-theme. */
export function applyTheme(id: string): void {
  if (typeof document === 'undefined') return;
  const root = document.documentElement;
  if (id === DEFAULT_THEME) root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', id);
}
