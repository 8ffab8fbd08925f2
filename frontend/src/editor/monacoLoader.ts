// The code editor ships with the page and is loaded the first time an editor
// is shown; it is never fetched from elsewhere. Its workers are set up at entry.

import { loader } from '@monaco-editor/react';
import type * as Monaco from 'monaco-editor';

let loading: Promise<typeof Monaco> | null = null;

// Disposing an editor can reject one of its pending delays with the editor's own
// cancellation error (microsoft/monaco-editor#4702); nothing is lost, so only that exact error is quietened.
function ignoreDisposalCancels(event: PromiseRejectionEvent) {
  const reason: unknown = event.reason;
  if (reason instanceof Error && reason.name === 'Canceled' && reason.message === 'Canceled') event.preventDefault();
}

async function load(): Promise<typeof Monaco> {
  window.addEventListener('unhandledrejection', ignoreDisposalCancels);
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
