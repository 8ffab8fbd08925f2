import { inDesktopShell } from './transport';

/** The label of the one window the page runs in. */
export const MAIN_WINDOW = 'main';

/**
 * The current window's label when a host runs the page (the desktop window, or the
 * loopback host that serves it with a token), or null for a page opened any other way.
 */
export function currentWindowLabel(): string | null {
  if (inDesktopShell()) return MAIN_WINDOW;
  if (typeof location !== 'undefined' && new URLSearchParams(location.search).has('token')) {
    return MAIN_WINDOW;
  }
  return null;
}
