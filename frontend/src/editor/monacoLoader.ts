// The code editor ships with the page and is loaded the first time an editor
// is shown; it is never fetched from elsewhere. Its workers are set up at entry.

import { loader } from '@monaco-editor/react';
import type * as Monaco from 'monaco-editor';

let loading: Promise<typeof Monaco> | null = null;

async function load(): Promise<typeof Monaco> {
  const monaco = await import('monaco-editor');
  loader.config({ monaco });
  await loader.init();
  return monaco;
}

/** The editor's programming interface, loaded once per page. */
export function loadMonaco(): Promise<typeof Monaco> {
  loading ??= load();
  return loading;
}
