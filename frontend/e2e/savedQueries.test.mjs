// Saved queries against the real program's settings store: saving, updating
// and "Save as" from the query toolbar, a failed write, and the explorer's
// groups, filter, menu, rename, delete and opening after a restart. Needs a
// Secret Service for the saved profiles (scripts/test.d/frontend.sh runs it
// in a private keyring session) and the PostgreSQL test server.
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { ARTIFACTS, activeTab, findFile, required, setEditorText, stores, waitForTab } from './editorPage.mjs';
import { openPage, startBrowser, startProgram, tempDir } from './harness.mjs';

const suffix = Math.random().toString(16).slice(2, 10);
const FILE = 'saved_queries.json';
let configHome;
let dataDir;
let program;
let browser;
let page;
let problems;

const lite = () => ({
  id: `e2e-lite-${suffix}`,
  name: 'lite',
  driver: 'sqlite',
  host: '',
  port: 0,
  username: '',
  password: '',
  filePath: join(dataDir, 'shop.db'),
});
const pg = () => ({
  id: `e2e-pg-${suffix}`,
  name: 'pg',
  driver: 'postgres',
  host: required('QDB_PG_HOST'),
  port: Number(required('QDB_PG_PORT')),
  username: required('QDB_PG_USER'),
  password: required('QDB_PG_PASSWORD'),
  database: 'postgres',
});

const toolbar = () => page.locator('.query-toolbar');
const panel = () => page.locator('.saved-panel');
const rowNames = () => panel().locator('.saved-row .saved-row-name').allTextContents();
const message = () => toolbar().locator('.save-message');

/** The stored list once `ready` holds for it. */
async function storedList(ready = () => true) {
  let last;
  for (let i = 0; i < 200; i++) {
    const path = findFile(configHome, FILE);
    if (path) {
      last = readFileSync(path, 'utf8');
      const list = JSON.parse(last).saved_queries;
      if (ready(list)) return list;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail(`${FILE} never got ready: ${last}`);
}

async function openProfile(profile) {
  await page.locator(`.conn-row[data-profile-id="${profile.id}"] .conn-text`).click();
  await waitForTab(page, (t) => t.connectionId === profile.id, `the query tab of ${profile.name}`);
  await page.locator('.monaco-editor .view-lines').waitFor();
}

/** Save from the toolbar under `name`, through the naming field. */
async function saveAs(button, name) {
  await toolbar().locator(`button[title="${button}"]`).click();
  const field = toolbar().locator('.naming-input');
  await field.waitFor();
  await page.keyboard.type(name);
  await page.keyboard.press('Enter');
}

async function start() {
  program = await startProgram(configHome);
  ({ page, problems } = await openPage(browser.context, program.url));
  await page.setViewportSize({ width: 1400, height: 820 });
}

before(async () => {
  configHome = tempDir('config');
  dataDir = tempDir('data');
  browser = await startBrowser();
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write']);
  await start();
  await stores(page, (s, list) => list.forEach((p) => s.connection.getState().addSaved(p)), [lite(), pg()]);
});

after(async () => {
  await browser?.close();
  await program?.stop();
  rmSync(configHome, { recursive: true, force: true });
  rmSync(dataDir, { recursive: true, force: true });
});

describe('saving from the query toolbar', () => {
  it('names a new saved query after the tab, links the tab and writes no database it did not have', async () => {
    const empty = await panel().locator('.saved-empty').innerText();
    assert.equal(empty, 'No saved queries\nUse "Save" in the editor toolbar');
    await openProfile(lite());
    await setEditorText(page, 'SELECT 1 AS one');
    await toolbar().locator('button[title="Save query"]').click();
    const field = toolbar().locator('.naming-input');
    assert.equal(await field.inputValue(), 'Query - lite');
    assert.equal(await field.getAttribute('placeholder'), 'Query name...');
    // Focused with its text selected: typing replaces the title.
    await page.keyboard.type('  First ');
    await page.keyboard.press('Enter');
    await message().waitFor();
    assert.equal(await message().textContent(), 'Saved!');
    assert.equal(await message().getAttribute('class'), 'save-message ok animate-fade-in');

    const [record] = await storedList((l) => l.length === 1);
    assert.deepEqual(Object.keys(record), ['name', 'query', 'connectionId', 'driver', 'id', 'createdAt', 'updatedAt']);
    assert.equal(record.name, 'First');
    assert.equal(record.query, 'SELECT 1 AS one');
    assert.equal(record.connectionId, lite().id);
    assert.equal(record.driver, 'sqlite');
    assert.equal(record.createdAt, record.updatedAt);
    assert.equal((await activeTab(page)).savedQueryId, record.id);
    assert.equal(await toolbar().locator('.linked-name').textContent(), 'First');
    assert.equal(await panel().locator('.saved-row.active .saved-row-name').textContent(), 'First');
    assert.equal(await panel().locator('.saved-section-count').textContent(), '1');
    // The confirmation goes after 1.5 s.
    await message().waitFor({ state: 'detached', timeout: 3000 });
  });

  it('marks an edit, offers Update and "Save as", and undoing the edit takes both away', async () => {
    await page.locator('.monaco-editor .view-lines').click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' -- edited');
    assert.equal(await toolbar().locator('.modified-mark').textContent(), '*');
    assert.equal(await toolbar().locator('.toolbar-button.update').getAttribute('title'), 'Update "First"');
    assert.equal(await toolbar().locator('button[title="Save as new query"]').textContent(), 'Save as');
    for (let i = 0; i < 10 && (await toolbar().locator('.modified-mark').count()) > 0; i++) {
      await page.keyboard.press('Control+Z');
    }
    assert.equal(await toolbar().locator('.modified-mark').count(), 0);
    assert.equal(await toolbar().locator('button[title="Save query"]').count(), 1);

    await page.keyboard.type(' -- edited');
    await toolbar().locator('.toolbar-button.update').click();
    await message().waitFor();
    assert.equal(await message().textContent(), 'Updated!');
    const [record] = await storedList((l) => l[0]?.query === 'SELECT 1 AS one -- edited');
    assert.ok(record.updatedAt > record.createdAt);
    assert.equal(await toolbar().locator('.modified-mark').count(), 0);
    await message().waitFor({ state: 'detached', timeout: 3000 });
  });

  it('"Save as" adds a second query of the same name at the top and links the tab to it', async () => {
    await page.locator('.monaco-editor .view-lines').click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' 2');
    await saveAs('Save as new query', 'First');
    await message().waitFor();
    const list = await storedList((l) => l.length === 2);
    assert.deepEqual(list.map((q) => q.name), ['First', 'First']);
    assert.equal(list[0].query, 'SELECT 1 AS one -- edited 2');
    assert.equal((await activeTab(page)).savedQueryId, list[0].id);
    assert.deepEqual(await rowNames(), ['First', 'First']);
    await message().waitFor({ state: 'detached', timeout: 3000 });
  });

  it('shows a failed write instead of "Saved!" or "Updated!", and keeps the change in memory', async () => {
    const path = findFile(configHome, FILE);
    rmSync(path);
    // A folder in the file's place: the store's rename onto it fails.
    mkdirSync(path);
    writeFileSync(join(path, 'keep'), '');
    await setEditorText(page, 'SELECT 2 AS two');
    await saveAs('Save as new query', 'Doomed');
    await message().waitFor();
    assert.match(await message().textContent(), /^Save failed: .+/);
    assert.equal(await message().getAttribute('class'), 'save-message error animate-fade-in');
    assert.deepEqual(await rowNames(), ['Doomed', 'First', 'First']);
    await message().waitFor({ state: 'detached', timeout: 8000 });

    await page.locator('.monaco-editor .view-lines').click();
    await page.keyboard.type(' ');
    await toolbar().locator('.toolbar-button.update').click();
    await message().waitFor();
    assert.match(await message().textContent(), /^Update failed: .+/);
    const failures = problems.filter((p) => p.includes('Failed to persist saved queries:'));
    assert.equal(failures.length, 2);
    problems.length = 0;

    rmSync(path, { recursive: true });
    await message().waitFor({ state: 'detached', timeout: 8000 });
    await page.locator('.monaco-editor .view-lines').click();
    await page.keyboard.type(' ');
    await toolbar().locator('.toolbar-button.update').click();
    await message().waitFor();
    assert.equal(await message().textContent(), 'Updated!');
    const list = await storedList((l) => l.length === 3);
    assert.deepEqual(list.map((q) => q.name), ['Doomed', 'First', 'First']);
    assert.equal(list[0].query, 'SELECT 2 AS two  ');
  });
});

describe('the explorer', () => {
  it('filters by name or text ignoring case, keeping the total count', async () => {
    await panel().locator('.saved-section').hover();
    await panel().locator('button[title="Filter"]').click();
    const input = panel().locator('.saved-filter input');
    assert.equal(await input.getAttribute('placeholder'), 'Filter...');
    await page.keyboard.type('SELECT 2');
    assert.deepEqual(await rowNames(), ['Doomed']);
    await input.fill('FIRST');
    assert.deepEqual(await rowNames(), ['First', 'First']);
    assert.equal(await panel().locator('.saved-section-count').textContent(), '3');
    await input.fill('nothing of the kind');
    assert.equal(await panel().locator('.saved-empty').textContent(), 'No results');
    await panel().locator('.saved-filter button').click();
    assert.equal(await panel().locator('.saved-filter').count(), 0);
    assert.deepEqual(await rowNames(), ['Doomed', 'First', 'First']);
  });

  it('opens the row menu inside the window at its right and bottom edges', async () => {
    const row = panel().locator('.saved-row').first();
    const box = await row.boundingBox();
    const { width, height } = page.viewportSize();
    const near = [
      [width - 20, box.y + box.height / 2, () => page.mouse.click(width - 20, box.y + box.height / 2, { button: 'right' })],
      // No row lies that low: the row's right-click as if the pointer were there.
      [width - 20, height - 10, () => row.dispatchEvent('contextmenu', { clientX: width - 20, clientY: height - 10, button: 2 })],
    ];
    for (const [x, y, rightClick] of near) {
      await rightClick();
      const menu = await page.locator('.saved-menu').boundingBox();
      assert.ok(menu.x >= 0 && menu.x + menu.width <= width, `menu spans ${menu.x}..${menu.x + menu.width} of ${width}`);
      assert.ok(menu.y >= 0 && menu.y + menu.height <= height, `menu spans ${menu.y}..${menu.y + menu.height} of ${height}`);
      assert.ok(menu.x + menu.width <= x, 'turned to the left of the pointer');
      assert.ok(y < height / 2 || menu.y + menu.height <= y, 'turned above the pointer near the bottom');
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('.saved-menu').count(), 0);
    }
  });

  it('renames from the menu, ignores a blank or unchanged name, copies and deletes', async () => {
    const row = panel().locator('.saved-row').first();
    await row.click({ button: 'right' });
    const entries = page.locator('.saved-menu .saved-menu-entry');
    assert.deepEqual(await entries.allInnerTexts(), ['Open', 'Copy query', 'Rename\nF2', 'Delete']);
    await entries.filter({ hasText: 'Copy query' }).click();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'SELECT 2 AS two  ');
    assert.equal(await page.locator('.saved-menu').count(), 0);

    const rename = async (typed, confirmKey = 'Enter') => {
      await panel().locator('.saved-row').first().click({ button: 'right' });
      await entries.filter({ hasText: 'Rename' }).click();
      const field = panel().locator('.saved-rename input');
      assert.equal(await field.inputValue(), (await storedList())[0].name);
      await page.keyboard.type(typed);
      await page.keyboard.press(confirmKey);
    };
    const before = await storedList();
    await rename('   ');
    await rename('Doomed');
    await rename('Ignored', 'Escape');
    await page.waitForTimeout(200);
    assert.deepEqual(await storedList(), before);
    await rename(' Kept ');
    const list = await storedList((l) => l[0].name === 'Kept');
    assert.ok(list[0].updatedAt >= before[0].updatedAt);
    assert.deepEqual(await rowNames(), ['Kept', 'First', 'First']);

    // Deleting the query the tab is linked to leaves the tab and its text; the toolbar offers Save.
    const tab = await activeTab(page);
    await panel().locator('.saved-row.active').click({ button: 'right' });
    await entries.filter({ hasText: 'Delete' }).click();
    await storedList((l) => l.length === 2);
    assert.equal((await activeTab(page)).query, tab.query);
    assert.equal(await toolbar().locator('button[title="Save query"]').count(), 1);
    assert.equal(await toolbar().locator('.linked-name').count(), 0);
  });

  it('closes to a narrow column and opens again', async () => {
    await panel().locator('button[title="Close panel"]').click();
    assert.equal(await page.locator('.saved-panel.closed button[title="Open saved queries"]').count(), 1);
    await page.locator('button[title="Open saved queries"]').click();
    assert.deepEqual(await rowNames(), ['First', 'First']);
  });
});

describe('after a restart', () => {
  it('lists the queries by connection, newest group first, and opens them into tabs', async () => {
    await openProfile(pg());
    await setEditorText(page, "SELECT 'from pg' AS v");
    await saveAs('Save query', 'Postgres one');
    await message().waitFor();
    // A query whose profile is gone.
    await stores(page, (s) =>
      s.savedQueries.getState().addQuery({
        name: 'Orphan', query: 'SELECT 0', connectionId: '0123abcd-ffff-4fff-8fff-000000000000', driver: 'mysql',
      }),
    );
    await storedList((l) => l.length === 4);
    await page.close();
    await program.stop();

    await start();
    await panel().locator('.saved-row').first().waitFor();
    const headers = panel().locator('.saved-group-header');
    assert.deepEqual(await headers.allInnerTexts(), ['0123abcd\noffline', 'pg\noffline', 'lite\noffline']);
    assert.deepEqual(await rowNames(), ['Orphan', 'Postgres one', 'First', 'First']);

    // The orphan opens nothing.
    await panel().locator('.saved-row', { hasText: 'Orphan' }).click();
    await page.waitForTimeout(300);
    assert.equal(await activeTab(page), null);

    // A group collapses and expands.
    await headers.nth(0).click();
    assert.deepEqual(await rowNames(), ['Postgres one', 'First', 'First']);
    await headers.nth(0).click();

    const list = await storedList();
    await panel().locator(`.saved-row[data-saved-id="${list[2].id}"]`).click();
    const opened = await waitForTab(page, (t) => t.savedQueryId === list[2].id, 'the opened query');
    assert.equal(opened.title, 'First');
    assert.equal(opened.query, list[2].query);
    assert.equal(opened.connectionId, lite().id);
    assert.equal(await headers.nth(2).innerText(), 'lite');
    assert.equal(await panel().locator('.saved-row.active').getAttribute('data-saved-id'), list[2].id);

    // Opening it again switches to its tab and keeps the edited text.
    await setEditorText(page, 'SELECT 42');
    await page.locator('button[title="New Query Tab"]').click();
    await panel().locator(`.saved-row[data-saved-id="${list[2].id}"]`).click();
    const again = await waitForTab(page, (t) => t.savedQueryId === list[2].id);
    assert.equal(again.id, opened.id);
    assert.equal(again.query, 'SELECT 42');

    // An empty unlinked tab of the same connection takes the query and keeps its title.
    await page.locator('button[title="New Query Tab"]').click();
    const empty = await activeTab(page);
    await panel().locator(`.saved-row[data-saved-id="${list[3].id}"]`).click();
    const filled = await waitForTab(page, (t) => t.savedQueryId === list[3].id);
    assert.equal(filled.id, empty.id);
    assert.equal(filled.title, empty.title);
    assert.equal(filled.query, list[3].query);
    const shown = await page.locator('.monaco-editor .view-lines').textContent();
    assert.equal(shown.replace(/\u00a0/g, ' '), list[3].query);

    // A closed connection's group connects first, then opens a tab on it.
    await panel().locator('.saved-row', { hasText: 'Postgres one' }).click();
    const pgTab = await waitForTab(page, (t) => t.connectionId === pg().id, 'the PostgreSQL tab');
    assert.equal(pgTab.title, 'Postgres one');
    assert.equal(pgTab.database, 'postgres');
    assert.equal(await headers.nth(1).innerText(), 'pg');
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: join(ARTIFACTS, 'saved-queries-explorer.png') });
    assert.deepEqual(problems, []);
  });
});
