import { hostAvailable } from './transport';

/** The label of the one window the page runs in. */
export const MAIN_WINDOW = 'main';

/** The current window's label when a host runs the page, or null for a page opened any other way. */
export function currentWindowLabel(): string | null {
  return hostAvailable() ? MAIN_WINDOW : null;
}
