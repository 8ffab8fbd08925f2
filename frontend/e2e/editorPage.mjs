// Helpers for end-to-end tests of query tabs: the stores, the editor's text,
// its suggestions and the queries the page sends.

import assert from 'node:assert/strict';
import { readdirSync, statSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const ARTIFACTS = resolve(dirname(fileURLToPath(import.meta.url)), '../../build/artifacts');

export function required(name) {
  const value = process.env[name];
  assert.ok(value, `${name} names a test server; scripts/test sets it`);
  return value;
}

/** Runs a function of the page's stores with one argument. */
export const stores = (page, fn, arg) =>
  page.evaluate(([source, a]) => new Function('s', 'a', `return (${source})(s, a)`)(window.__quenfeldbStores, a), [
    fn.toString(),
    arg,
  ]);

export const activeTab = (page) =>
  stores(page, (s) => {
    const t = s.tabs.getState();
    const tab = t.tabs.find((x) => x.id === t.activeTabId);
    return tab ? JSON.parse(JSON.stringify(tab)) : null;
  });

/** Waits until the active tab satisfies `ready`; returns it. */
export async function waitForTab(page, ready, what = 'the tab to change') {
  for (let i = 0; i < 200; i++) {
    const tab = await activeTab(page);
    if (tab && ready(tab)) return tab;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`timed out waiting for ${what}: ${JSON.stringify(await activeTab(page))}`);
}

/** The first cell of the active tab's answer, once it has one and is idle. */
export async function firstCell(page) {
  const tab = await waitForTab(page, (t) => !t.isExecuting && (t.result || t.error), 'an answer');
  assert.equal(tab.error, null);
  return tab.result.rows[0]?.[0];
}

/** Every execute_query the page sends, as its argument object. */
export function recordQueries(page) {
  const sent = [];
  page.on('request', (request) => {
    if (request.url().includes('/ipc/execute_query')) sent.push(JSON.parse(request.postData() ?? '{}'));
  });
  return sent;
}

/** Replaces the editor's text as a paste would (no auto-closed brackets or quotes). */
export async function setEditorText(page, text) {
  await page.locator('.monaco-editor .view-lines').click();
  await page.keyboard.press('Control+A');
  await page.keyboard.press('Delete');
  if (text !== '') await page.keyboard.insertText(text);
}

export const suggestWidget = (page) => page.locator('.suggest-widget.visible');

/** The labels the open suggestion list shows, top to bottom. */
export async function suggestionLabels(page) {
  const text = await page.locator('.monaco-editor .view-lines').textContent();
  await suggestWidget(page)
    .locator('.monaco-list-row')
    .first()
    .waitFor({ timeout: 5000 })
    .catch(() => assert.fail(`no suggestions for ${JSON.stringify(text)}`));
  return suggestWidget(page)
    .locator('.monaco-list-row')
    .evaluateAll((rows) =>
      rows
        .map((r) => [Number(r.getAttribute('data-index')), r.querySelector('.label-name')?.textContent ?? ''])
        .sort((a, b) => a[0] - b[0])
        .map((r) => r[1]),
    );
}

export function findFile(dir, name) {
  for (const entry of readdirSync(dir)) {
    const path = join(dir, entry);
    if (entry === name) return path;
    if (statSync(path).isDirectory()) {
      const found = findFile(path, name);
      if (found) return found;
    }
  }
  return null;
}
