// The "Columns" button of a table tab and the column editor it opens, against
// the real program and real SQLite, PostgreSQL, MariaDB and Redis servers:
// each queued change goes to the back end's own column command, in order.
// scripts/test starts the servers.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, beforeEach, describe, it } from 'node:test';
import { openPage, startBrowser, startProgram, tempDir } from './harness.mjs';
import { settled } from './results.mjs';
import { createScratchDatabase, dropScratchDatabases, kinds, makeTreeHelpers } from './treeHelpers.mjs';

const ARTIFACTS = resolve(dirname(fileURLToPath(import.meta.url)), '../../build/artifacts');
const COMMANDS = ['add_column', 'drop_column', 'rename_column', 'modify_column'];

let configHome;
let work;
let browser;
let program;
let page;
let problems;
let h;
const suffix = Math.random().toString(36).slice(2, 8);
const connections = {};

/** The column commands the page sent, as [command, arguments]. */
let sent = [];

before(async () => {
  configHome = tempDir('config');
  work = tempDir('work');
  mkdirSync(ARTIFACTS, { recursive: true });
  browser = await startBrowser();
  program = await startProgram(configHome);
  ({ page, problems } = await openPage(browser.context, program.url));
  await page.setViewportSize({ width: 1280, height: 860 });
  h = makeTreeHelpers(page);
  page.on('request', (r) => {
    const command = r.url().split('/ipc/')[1];
    if (COMMANDS.includes(command)) sent.push([command, JSON.parse(r.postData() ?? '{}')]);
  });
  for (const kind of kinds(work)) {
    await h.store((s, p) => s.connection.getState().connect(p), kind.profile);
    const database = await createScratchDatabase(h, kind, `cols_${suffix}`);
    connections[kind.driver] = { ...kind, database };
  }
});

beforeEach(() => {
  sent = [];
});

after(async () => {
  await dropScratchDatabases(h, connections);
  await browser?.close();
  await program?.stop();
  rmSync(configHome, { recursive: true, force: true });
  rmSync(work, { recursive: true, force: true });
});

const dialog = () => page.locator('[role="dialog"][aria-label="Edit Columns"]');
const line = (name) => dialog().locator(`.ec-line[data-column="${name}"]`);
const lineButton = (name, title) => line(name).locator(`button[title="${title}"]`);
const button = (name) => dialog().getByRole('button', { name, exact: true });
const footerCount = () => dialog().locator('.ec-count').textContent();

/** Opens the table's tab, waits for its page and opens the column editor. */
async function openEditor(driver, table) {
  const { profile, database } = connections[driver];
  await h.store((s, a) => s.tabs.getState().openTableTab(a.id, a.database, a.table), { id: profile.id, database, table });
  const tabId = await h.store((s) => s.tabs.getState().activeTabId);
  await settled(page, tabId);
  await page.getByTitle('Edit columns', { exact: true }).click();
  await dialog().waitFor();
  return tabId;
}

async function queueRename(name, text) {
  await lineButton(name, 'Rename').click();
  const input = line(name).locator('.ec-rename-input');
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('ec-rename-input')), true);
  await input.fill(text);
  await input.press('Enter');
}

async function queueAdd(name, type, { nullable = true, defaultText = '' } = {}) {
  await button('Add Column').click();
  const form = dialog().locator('.ec-new-form');
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('ec-new-name-input')), true);
  await form.locator('.ec-new-name-input').fill(name);
  await form.locator('select').selectOption(type);
  if (!nullable) await form.getByLabel('Nullable').uncheck();
  if (defaultText !== '') await form.locator('.ec-default').fill(defaultText);
  await form.getByRole('button', { name: 'Add Column', exact: true }).click();
}

describe('SQLite', () => {
  it('queues a drop, two adds and a rename, and applies them in that order', async () => {
    const { profile, database } = connections.sqlite;
    await h.sql(profile.id, 'CREATE TABLE items (id INTEGER PRIMARY KEY, a TEXT, b TEXT, c TEXT)', database);
    await h.sql(profile.id, "INSERT INTO items VALUES (1, 'x', 'y', 'z')", database);
    const tabId = await openEditor('sqlite', 'items');

    assert.equal(await dialog().locator('.st-title').textContent(), 'Edit Columns');
    assert.equal(await dialog().locator('.st-subtitle').textContent(), `${database}.items`);
    assert.equal(await footerCount(), 'No changes');
    assert.equal(await button('Apply Changes').isDisabled(), true);
    // The key column has no buttons; the others three.
    assert.equal(await line('id').locator('button').count(), 0);
    assert.equal(await line('id').locator('.ec-pk').textContent(), 'PK');
    assert.equal(await line('a').locator('button').count(), 3);
    // Neither a press on the layer nor Escape closes it.
    await page.mouse.click(5, 5);
    await page.keyboard.press('Escape');
    assert.equal(await dialog().count(), 1);

    await lineButton('a', 'Drop column').click();
    assert.deepEqual(await line('a').locator('button').allTextContents(), ['Undo']);
    await queueAdd('n', 'TEXT', { defaultText: 'x' });
    await queueAdd('m', 'INT');
    await queueRename('c', '  d ');
    assert.equal(await line('c').locator('.ec-new-name').textContent(), 'd');
    // A rename to the same name changes nothing.
    await queueRename('b', 'b ');
    assert.equal(await line('b').locator('.ec-new-name').count(), 0);
    assert.deepEqual(await dialog().locator('.ec-add-line .ec-name').allTextContents(), ['+ n', '+ m']);
    assert.equal(await dialog().locator('.ec-add-line').first().locator('.ec-default-text').textContent(), '= x');
    assert.equal(await footerCount(), '4 pending changes');

    await button('Apply Changes').click();
    await dialog().waitFor({ state: 'detached' });
    const t = { connectionId: profile.id, database, table: 'items' };
    assert.deepEqual(sent, [
      ['drop_column', { ...t, columnName: 'a' }],
      ['add_column', { ...t, columnName: 'n', dataType: 'TEXT', nullable: true, defaultValue: 'x' }],
      ['add_column', { ...t, columnName: 'm', dataType: 'INT', nullable: true, defaultValue: null }],
      ['rename_column', { ...t, oldName: 'c', newName: 'd' }],
    ]);
    // The tab was read again and shows the new columns.
    await settled(page, tabId);
    const tab = await h.activeTab();
    assert.deepEqual(tab.result.columns.map((c) => c.name), ['id', 'b', 'd', 'n', 'm']);
    assert.deepEqual(tab.result.rows, [[1, 'y', 'z', 'x', null]]);
  });

  it('a failure stops the run; the change that ran is not sent again on a retry', async () => {
    const { profile, database } = connections.sqlite;
    await openEditor('sqlite', 'items');
    await lineButton('b', 'Drop column').click();
    await lineButton('d', 'Modify type').click();
    // SQLite has no catalogue of full types: the panel says so and leaves the type empty.
    const panel = dialog().locator('.ec-panel');
    assert.equal(await panel.locator('.ec-caption').textContent(), 'Modify type');
    assert.equal(await panel.locator('.ec-note').textContent(), "The column's full type could not be read. Enter the type it should have.");
    assert.equal(await panel.locator('.ec-custom').inputValue(), '');
    // An empty type only closes the panel.
    await panel.getByRole('button', { name: 'Apply Change' }).click();
    assert.equal(await footerCount(), '1 pending change');
    await lineButton('d', 'Modify type').click();
    await panel.locator('.ec-custom').fill('TEXT');
    assert.equal(await panel.locator('select').inputValue(), 'TEXT');
    await panel.getByRole('button', { name: 'Apply Change' }).click();
    assert.equal(await footerCount(), '2 pending changes');

    await button('Apply Changes').click();
    const error = dialog().locator('.ec-error');
    await error.waitFor();
    assert.equal(await error.locator('.ec-error-change').textContent(), 'Failed: Modify d to TEXT');
    assert.equal(
      await error.locator('.ec-error-text').textContent(),
      'Invalid input: SQLite does not support modifying existing column types. Recreate the table to change a column definition.',
    );
    // The drop ran and left the queue; only the failed change is pending.
    assert.equal(await footerCount(), '1 pending change');
    assert.equal(await line('b').locator('.ec-applied').textContent(), 'Applied');
    assert.equal(await line('b').locator('button').count(), 0);
    assert.deepEqual((await h.columns(profile.id, database, 'items')).map((c) => c.name), ['id', 'd', 'n', 'm']);
    await h.screenshot(join(ARTIFACTS, 'edit-columns-failure.png'));

    sent = [];
    await button('Apply Changes').click();
    // The run clears the error box first and shows it again when the change fails.
    await error.waitFor();
    assert.deepEqual(sent.map(([command, args]) => [command, args.columnName]), [['modify_column', 'd']]);
    assert.equal(await footerCount(), '1 pending change');
    await button('Cancel').click();
    await dialog().waitFor({ state: 'detached' });
  });

  it('an empty table lists its columns; its toolbar fits the main area of a 1280-pixel window with both panels open', async () => {
    const { profile, database } = connections.sqlite;
    await h.sql(profile.id, 'CREATE TABLE fit (id INTEGER PRIMARY KEY, a TEXT)', database);
    await openEditor('sqlite', 'fit');
    // An empty table's page comes back without columns; the editor lists the table's own.
    await line('a').waitFor();
    assert.deepEqual(await dialog().locator('.ec-line').evaluateAll((ls) => ls.map((l) => l.dataset.column)), ['id', 'a']);
    await button('Cancel').click();
    const sizes = await page.evaluate(() => {
      const bar = document.querySelector('.results-toolbar');
      const views = [...bar.querySelectorAll('.view-button')].map((b) => b.getBoundingClientRect().width);
      return { views, scroll: bar.scrollWidth, client: bar.clientWidth };
    });
    // Squeezed by the row's other controls, the view switch once measured a few pixels.
    assert.deepEqual(sizes.views, [24, 24]);
    assert.ok(sizes.scroll <= sizes.client, `toolbar content ${sizes.scroll}px in ${sizes.client}px`);
    await h.screenshot(join(ARTIFACTS, 'results-toolbar-1280.png'));
  });
});

describe('PostgreSQL', () => {
  it('a decimal(10,2) column with a default keeps its type and default when only Nullable is unticked', async () => {
    const { profile, database } = connections.postgres;
    const t = `"${database}".prices`;
    await h.sql(profile.id, `CREATE TABLE ${t} (id serial PRIMARY KEY, price numeric(10,2) DEFAULT 1.50, title varchar(255))`, null);
    await h.sql(profile.id, `INSERT INTO ${t} (price, title) VALUES (2.25, 'a')`, null);
    await openEditor('postgres', 'prices');
    // The result names the type bare; the panel starts from the catalogue's whole type.
    assert.equal(await line('price').locator('.ec-type').textContent(), 'NUMERIC');
    await lineButton('price', 'Modify type').click();
    const panel = dialog().locator('.ec-panel');
    await page.waitForFunction(() => document.querySelector('.ec-panel .ec-custom')?.value !== '');
    assert.equal(await panel.locator('.ec-custom').inputValue(), 'NUMERIC(10,2)');
    assert.equal(await panel.locator('select option:checked').textContent(), 'NUMERIC(10,2) (custom)');
    assert.equal(await panel.locator('.ec-note').count(), 0);
    assert.equal(await panel.getByLabel('Nullable').isChecked(), true);
    await panel.getByLabel('Nullable').uncheck();
    await panel.getByRole('button', { name: 'Apply Change' }).click();
    // Opening the rename field closes a type panel, and the other way round.
    await lineButton('title', 'Modify type').click();
    await page.waitForFunction(() => document.querySelector('.ec-panel .ec-custom')?.value === 'CHARACTER VARYING(255)');
    await lineButton('title', 'Rename').click();
    assert.equal(await panel.count(), 0);
    await line('title').locator('.ec-rename-input').fill('heading');
    await line('title').locator('button[title="Confirm"]').click();
    await lineButton('price', 'Modify type').click();
    await page.waitForFunction(() => document.querySelector('.ec-panel .ec-custom')?.value === 'NUMERIC(10,2)');
    assert.equal(await footerCount(), '2 pending changes');
    await h.screenshot(join(ARTIFACTS, 'edit-columns.png'));
    await panel.getByRole('button', { name: 'Cancel' }).click();

    await button('Apply Changes').click();
    await dialog().waitFor({ state: 'detached' });
    assert.deepEqual(sent.map(([command, args]) => [command, args.columnName ?? args.oldName, args.newDataType, args.nullable, args.defaultValue]), [
      ['modify_column', 'price', 'NUMERIC(10,2)', false, null],
      ['rename_column', 'title', undefined, undefined, undefined],
    ]);
    const catalogue = await h.sql(
      profile.id,
      `SELECT column_name, data_type, numeric_precision, numeric_scale, is_nullable, column_default
       FROM information_schema.columns WHERE table_schema = '${database}' AND table_name = 'prices' ORDER BY ordinal_position`,
      null,
    );
    assert.deepEqual(catalogue.rows.slice(1), [
      ['price', 'numeric', 10, 2, 'NO', '1.50'],
      ['heading', 'character varying', null, null, 'YES', null],
    ]);
  });
});

describe('MariaDB', () => {
  /** The column lines of SHOW CREATE TABLE, by column name. */
  async function createLines(profile, t) {
    const ddl = String((await h.sql(profile.id, `SHOW CREATE TABLE ${t}`, null)).rows[0][1]);
    return Object.fromEntries(
      ddl.split('\n').filter((l) => l.startsWith('  `')).map((l) => [l.trim().split('`')[1], l.trim().replace(/,$/, '')]),
    );
  }

  it('keeps the whole type, collation, default, ON UPDATE and comment of every column it modifies', async () => {
    const { profile, database } = connections.mariadb;
    const t = `\`${database}\`.prices`;
    await h.sql(
      profile.id,
      `CREATE TABLE ${t} (id int PRIMARY KEY, price decimal(10,2) DEFAULT 1.50, title varchar(255) DEFAULT 'it''s',
        at timestamp NULL DEFAULT current_timestamp, code varchar(20) COLLATE utf8mb4_bin COMMENT 'case counts',
        stamp timestamp NOT NULL DEFAULT current_timestamp() ON UPDATE current_timestamp())`,
      null,
    );
    await h.sql(profile.id, `INSERT INTO ${t} (id, code) VALUES (1, 'Abc')`, null);
    const before = await createLines(profile, t);
    await openEditor('mariadb', 'prices');
    const panel = dialog().locator('.ec-panel');
    await lineButton('title', 'Modify type').click();
    await page.waitForFunction(() => document.querySelector('.ec-panel .ec-custom')?.value !== '');
    // A listed type is selected as it is; the default starts empty, and an empty one keeps the column's.
    assert.equal(await panel.locator('select').inputValue(), 'VARCHAR(255)');
    assert.equal(await panel.locator('select option').count(), 13);
    assert.equal(await panel.locator('.ec-default').inputValue(), '');
    await panel.getByRole('button', { name: 'Cancel' }).click();
    await lineButton('at', 'Modify type').click();
    await page.waitForFunction(() => document.querySelector('.ec-panel .ec-custom')?.value !== '');
    assert.equal(await panel.locator('.ec-note').count(), 0);
    await panel.getByRole('button', { name: 'Cancel' }).click();
    for (const [name, type, nullable] of [['price', 'DECIMAL(10,2)', false], ['code', 'VARCHAR(20)', false], ['stamp', 'TIMESTAMP', true]]) {
      await lineButton(name, 'Modify type').click();
      await page.waitForFunction(() => document.querySelector('.ec-panel .ec-custom')?.value !== '');
      assert.equal(await panel.locator('.ec-custom').inputValue(), type);
      await panel.getByLabel('Nullable').setChecked(nullable);
      await panel.getByRole('button', { name: 'Apply Change' }).click();
    }
    await button('Apply Changes').click();
    await dialog().waitFor({ state: 'detached' });
    assert.deepEqual(sent.map(([command, args]) => [command, args.columnName, args.newDataType, args.nullable, args.defaultValue]), [
      ['modify_column', 'price', 'DECIMAL(10,2)', false, null],
      ['modify_column', 'code', 'VARCHAR(20)', false, null],
      ['modify_column', 'stamp', 'TIMESTAMP', true, null],
    ]);
    const after = await createLines(profile, t);
    assert.deepEqual(
      [before.price, before.code, before.stamp],
      [
        '`price` decimal(10,2) DEFAULT 1.50',
        "`code` varchar(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin DEFAULT NULL COMMENT 'case counts'",
        '`stamp` timestamp NOT NULL DEFAULT current_timestamp() ON UPDATE current_timestamp()',
      ],
    );
    assert.deepEqual(after, {
      ...before,
      price: '`price` decimal(10,2) NOT NULL DEFAULT 1.50',
      code: "`code` varchar(20) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL COMMENT 'case counts'",
      stamp: '`stamp` timestamp NULL DEFAULT current_timestamp() ON UPDATE current_timestamp()',
    });
  });
});

describe('Redis', () => {
  it('shows the refusal of the first change and sends nothing after it', async () => {
    const host = process.env.QDB_REDIS_HOST;
    assert.ok(host, 'QDB_REDIS_HOST names a test server; scripts/test sets it');
    const profile = {
      id: 'redis', name: 'redis', driver: 'redis', host, port: Number(process.env.QDB_REDIS_PORT),
      username: '', password: '', database: '0',
    };
    await h.store((s, p) => s.connection.getState().connect(p), profile);
    await h.sql(profile.id, `SET cols:${suffix} hello`, '0');
    connections.redis = { profile, database: '0' };
    await openEditor('redis', 'string');
    await lineButton('value', 'Drop column').click();
    await queueAdd('extra', 'TEXT');
    await button('Apply Changes').click();
    const error = dialog().locator('.ec-error');
    await error.waitFor();
    assert.equal(await error.locator('.ec-error-text').textContent(), 'Invalid input: Redis does not support column operations');
    assert.equal(await error.locator('.ec-error-change').textContent(), 'Failed: Drop column value');
    assert.deepEqual(sent.map(([command]) => command), ['drop_column']);
    assert.equal(await footerCount(), '2 pending changes');
    await dialog().locator('.st-header button[title="Close"]').click();
    await dialog().waitFor({ state: 'detached' });
    await h.sql(profile.id, `DEL cols:${suffix}`, '0');
  });

  it('left no error in the console but the three refusals answered with 400', () => {
    assert.deepEqual(problems.filter((p) => !p.includes('status of 400')), []);
    assert.equal(problems.length, 3);
  });
});
