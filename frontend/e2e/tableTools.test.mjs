// The table dialogs and the structure editor against the real program, SQLite,
// PostgreSQL and MariaDB: every generated statement is run by the real server,
// so one that a server refuses fails here. scripts/test starts the servers.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, afterEach, before, describe, it } from 'node:test';
import { openPage, startBrowser, startProgram, tempDir } from './harness.mjs';
import { connectTo, createScratchDatabase, dropScratchDatabases, kinds, makeTreeHelpers } from './treeHelpers.mjs';

const ARTIFACTS = resolve(dirname(fileURLToPath(import.meta.url)), '../../build/artifacts');

let configHome;
let work;
let browser;
let program;
let page;
let h;
const suffix = Math.random().toString(36).slice(2, 8);
const connections = {};

/** The statements the page sent to execute_query since the last call. */
let sent = [];
const takeSent = () => {
  const out = sent;
  sent = [];
  return out;
};

before(async () => {
  configHome = tempDir('config');
  work = tempDir('work');
  mkdirSync(ARTIFACTS, { recursive: true });
  browser = await startBrowser();
  program = await startProgram(configHome);
  ({ page } = await openPage(browser.context, program.url));
  await page.setViewportSize({ width: 1280, height: 860 });
  h = makeTreeHelpers(page);
  page.on('request', (r) => {
    if (r.url().endsWith('/ipc/execute_query')) sent.push(JSON.parse(r.postData() ?? '{}').query);
  });
  for (const kind of kinds(work)) {
    await connectTo(h, kind.profile);
    const database = await createScratchDatabase(h, kind, `tools_${suffix}`);
    await h.store((s, id) => s.schema.getState().loadDatabases(id), kind.profile.id);
    await h.expandDatabase(kind.profile.id, database);
    connections[kind.driver] = { ...kind, database };
  }
});

// A failed case must not leave its dialog over the next one.
afterEach(async () => {
  for (const veil of await page.locator('.dialog-veil').all()) await veil.click({ position: { x: 3, y: 3 } });
});

after(async () => {
  await dropScratchDatabases(h, connections);
  await browser?.close();
  await program?.stop();
  rmSync(configHome, { recursive: true, force: true });
  rmSync(work, { recursive: true, force: true });
});

const dialog = () => page.locator('[role="dialog"]');
const createRow = (i) => page.locator('.ct-column').nth(i);
const createInputs = (i) => createRow(i).locator('input');
const button = (name) => dialog().getByRole('button', { name, exact: true });

/** Runs a query and gives its rows. */
const rows = async (driver, query) => (await h.sql(connections[driver].profile.id, query, connections[driver].database)).rows;

const quoted = {
  sqlite: (db, t) => `"${t.replaceAll('"', '""')}"`,
  postgres: (db, t) => `"${db}"."${t.replaceAll('"', '""')}"`,
  mariadb: (db, t) => `\`${db}\`.\`${t.replaceAll('`', '``')}\``,
};

for (const driver of ['sqlite', 'postgres', 'mariadb']) {
  describe(`${driver}: create, rename, truncate, restructure and drop a table with a hostile name`, () => {
    // SQLite's column listing takes only letters, digits, blanks and # $ - _ in a table name.
    const table = driver === 'sqlite' ? `Örd-er #$ ${suffix}` : `Or"d'er\`s ${suffix}`;
    const renamed = `${table} v2`;
    const ref = (t) => quoted[driver](connections[driver].database, t);

    it('creates the table the dialog shows, after its checks', async () => {
      const { profile, database } = connections[driver];
      await h.menu(h.databaseRow(profile.id, database), 'Create table');
      assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('ct-table-name')), true);
      assert.equal(await page.locator('.ct-preview .ct-hint').textContent(), 'Fill in the table name and columns to see the generated DDL.');
      assert.equal(await button('Create Table').isDisabled(), true);
      await page.locator('.ct-table-name').fill(table);
      // Enter in the name adds a column; an unnamed column is refused.
      await page.keyboard.press('Enter');
      assert.equal(await page.locator('.ct-column').count(), 2);
      await button('Create Table').click();
      assert.equal(await page.locator('.st-footer .st-error').textContent(), 'All columns must have a name.');
      await createInputs(1).nth(0).fill('na"me');
      // The preview shows the empty type as it is, not the field's placeholder.
      const untyped = (await page.locator('.ct-ddl').textContent()).split('\n')[2].replace(/,$/, '');
      assert.equal(untyped, driver === 'mariadb' ? '  `na"me` NOT NULL' : '  "na""me" NOT NULL');
      await button('Create Table').click();
      assert.equal(await page.locator('.st-footer .st-error').textContent(), 'All columns must have a type.');
      await createInputs(1).nth(1).fill(driver === 'sqlite' ? 'TEXT' : 'VARCHAR(40)');
      await createRow(1).locator('button[title="Unique"]').click();
      await createInputs(1).nth(2).fill("'x'");
      await page.getByRole('button', { name: 'Add column' }).click();
      await createInputs(2).nth(0).fill('qty');
      await createInputs(2).nth(1).fill(driver === 'sqlite' ? 'INTEGER' : 'INT');
      await createRow(2).locator('button[title="NOT NULL"]').click();
      await page.getByRole('button', { name: 'Add column' }).click();
      await createInputs(3).nth(0).fill('spare');
      await createInputs(3).nth(1).fill('TEXT');
      await createRow(3).locator('button[title="NOT NULL"]').click();
      assert.equal(await page.locator('.ct-count').count(), 0, 'the error stays until the next run');
      const ddl = await page.locator('.ct-ddl').textContent();
      assert.match(ddl, /^CREATE TABLE /);
      if (driver === 'postgres') await h.screenshot(join(ARTIFACTS, 'create-table-dialog.png'));
      takeSent();
      await button('Create Table').click();
      await dialog().waitFor({ state: 'detached' });
      assert.deepEqual(takeSent(), [ddl]);
      await h.tableRow(profile.id, table).waitFor();

      const columns = await h.columns(profile.id, database, table);
      assert.deepEqual(columns.map((c) => [c.name, c.isNullable, c.isPrimaryKey]), [
        ['id', driver === 'sqlite', true],
        ['na"me', false, false],
        ['qty', true, false],
        ['spare', true, false],
      ]);
      await h.sql(profile.id, `INSERT INTO ${ref(table)} (qty) VALUES (1)`, database);
      const nameColumn = driver === 'mariadb' ? '`na"me`' : '"na""me"';
      assert.deepEqual(await rows(driver, `SELECT ${nameColumn} FROM ${ref(table)}`), [['x']]);
      // The unique constraint holds.
      assert.ok(await h.sqlError(profile.id, `INSERT INTO ${ref(table)} (qty) VALUES (2)`, database));
    });

    it('renames it with the trimmed new name, only once the name differs', async () => {
      const { profile, database } = connections[driver];
      await h.menu(h.tableRow(profile.id, table), 'Rename table');
      const input = page.locator('.st-rename-input');
      assert.equal(await input.inputValue(), table);
      // Focused with its whole text selected.
      assert.deepEqual(
        await page.evaluate(() => [document.activeElement.selectionStart, document.activeElement.selectionEnd]),
        [0, table.length],
      );
      await input.fill(`${table} `);
      assert.equal(await button('Rename').isDisabled(), true);
      assert.equal(await page.locator('.st-sql').count(), 0);
      await input.fill(`  ${renamed}  `);
      const sql = await page.locator('.st-sql').textContent();
      takeSent();
      await page.keyboard.press('Enter');
      await dialog().waitFor({ state: 'detached' });
      assert.deepEqual(takeSent(), [sql]);
      await h.tableRow(profile.id, renamed).waitFor();
      assert.equal(await h.tableRow(profile.id, table).count(), 0);
    });

    it('truncates it once the name is typed exactly', async () => {
      const { profile } = connections[driver];
      await h.menu(h.tableRow(profile.id, renamed), 'Truncate table');
      assert.equal(await dialog().locator('.st-title').textContent(), 'Truncate table');
      const confirm = page.locator('.st-confirm');
      assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('st-confirm')), true);
      await confirm.fill(renamed.toLowerCase());
      assert.equal(await button('Truncate table').isDisabled(), true);
      assert.match(await confirm.getAttribute('class'), /mismatch/);
      await page.keyboard.press('Enter');
      assert.equal(await dialog().count(), 1);
      await confirm.fill(renamed);
      assert.match(await confirm.getAttribute('class'), / match/);
      await button('Truncate table').click();
      await dialog().waitFor({ state: 'detached' });
      assert.deepEqual(await rows(driver, `SELECT COUNT(*) FROM ${ref(renamed)}`), [[0]]);
    });

    it('applies a structure script: add, rename, nullability and drop', async () => {
      const { profile, database } = connections[driver];
      await h.menu(h.tableRow(profile.id, renamed), 'Edit structure');
      const editor = page.locator('.structure-editor');
      await editor.locator('.se-row[data-row-id="orig-2"]').waitFor();
      const row = (id) => editor.locator(`.se-row[data-row-id="${id}"]`);
      await row('orig-2').locator('input').first().fill('quantity');
      await row('orig-2').locator('.null-switch').click();
      // SQLite cannot drop a UNIQUE column; the spare one goes.
      await row('orig-3').hover();
      await row('orig-3').locator('button[title="Mark column for drop"]').click();
      await editor.getByRole('button', { name: 'Add column' }).click();
      await page.waitForFunction(() => document.activeElement?.id.startsWith('col-name-new-'));
      // Nothing is applied while the new column has no name.
      assert.equal(await button('Apply changes').isDisabled(), true);
      await page.keyboard.type('note');
      assert.equal(await button('Apply changes').isDisabled(), false);
      assert.deepEqual(await editor.locator('.change-badge').allTextContents(), ['MOD', 'DROP', 'NEW']);
      assert.deepEqual(await editor.locator('.se-pill').allTextContents(), ['+1 added', '~1 modified', '\u22121 dropped']);
      assert.equal(await editor.locator('.se-kept').textContent(), '4 cols');
      const script = await editor.locator('.sql-preview').evaluate((el) => [...el.children].map((l) => l.textContent).join('\n'));
      if (driver === 'postgres') await h.screenshot(join(ARTIFACTS, 'structure-editor.png'));
      takeSent();
      await button('Apply changes').click();
      await page.waitForFunction(() => !document.querySelector('.structure-editor') || document.querySelector('.se-apply-error'));
      const failure = await editor.locator('.se-apply-error').allTextContents();
      assert.deepEqual(failure, []);
      assert.equal(takeSent().join('\n'), script);
      const columns = await h.columns(profile.id, database, renamed);
      assert.deepEqual(columns.map((c) => [c.name, c.isNullable]), [
        ['id', driver === 'sqlite'],
        ['na"me', false],
        // SQLite cannot change a kept column's nullability by ALTER TABLE; the editor writes nothing for it.
        ['quantity', driver === 'sqlite'],
        ['note', true],
      ]);
    });

    it('drops it once the name is typed exactly', async () => {
      const { profile, database } = connections[driver];
      await h.menu(h.tableRow(profile.id, renamed), 'Drop table');
      assert.equal(await page.locator('.st-warning').textContent(),
        'This will permanently delete the table and all its data. This action cannot be undone.');
      await page.locator('.st-confirm').fill(renamed);
      await page.keyboard.press('Enter');
      await dialog().waitFor({ state: 'detached' });
      await page.waitForFunction(([c, d, t]) =>
        !window.__quenfeldbStores.schema.getState().schemas[c].nodes.find((n) => n.name === d).children.some((x) => x.name === t),
        [profile.id, database, renamed]);
      const tables = await h.store((s, a) => s.commands.list_tables(a.c, a.d), { c: profile.id, d: database });
      assert.equal(tables.some((t) => t.name === renamed), false);
    });
  });
}

describe('dialog refusals and closing', () => {
  it('shows the server\u2019s refusal inside the dialog and keeps it open; the veil closes without running', async () => {
    const { profile, database } = connections.postgres;
    await h.sql(profile.id, `CREATE TABLE "${database}".taken (id int)`, null);
    await h.menu(h.databaseRow(profile.id, database), 'Create table');
    await page.locator('.ct-table-name').fill('taken');
    await button('Create Table').click();
    const error = page.locator('.st-footer .st-error');
    await error.waitFor();
    assert.match(await error.textContent(), /^Database error: .*already exists/);
    assert.equal(await page.locator('.ct-table-name').inputValue(), 'taken');
    takeSent();
    await page.mouse.click(5, 5);
    await dialog().waitFor({ state: 'detached' });
    assert.deepEqual(takeSent(), []);
  });
});

describe('closing a dialog while its statement runs', () => {
  const releases = [];
  /** Holds the page's statements that match until `release()`; the rest pass. */
  async function hold(match) {
    let release;
    const released = new Promise((r) => (release = r));
    releases.push(release);
    const held = [];
    await page.route('**/ipc/execute_query', async (route) => {
      if (match.test(JSON.parse(route.request().postData() ?? '{}').query ?? '')) {
        held.push(route);
        await released;
      }
      await route.continue();
    });
    return { count: () => held.length, release };
  }
  const waitHeld = async (gate) => {
    for (let i = 0; i < 100 && gate.count() === 0; i++) await new Promise((r) => setTimeout(r, 50));
    assert.equal(gate.count(), 1, 'the statement reached the program');
  };
  // A failed case must not keep the page's statements held.
  afterEach(async () => {
    for (const release of releases.splice(0)) release();
    await page.unrouteAll({ behavior: 'wait' });
  });

  it('a late success of a closed dialog leaves the dialog opened since', async () => {
    const { profile, database } = connections.sqlite;
    await h.sql(profile.id, 'CREATE TABLE late_one (id INTEGER)', database);
    await h.menu(h.databaseRow(profile.id, database), 'Refresh');
    const gate = await hold(/RENAME TO/);
    await h.menu(h.tableRow(profile.id, 'late_one'), 'Rename table');
    await page.locator('.st-rename-input').fill('late_two');
    await button('Rename').click();
    await waitHeld(gate);
    await button('Cancel').click();
    await dialog().waitFor({ state: 'detached' });
    await h.menu(h.databaseRow(profile.id, database), 'Create table');
    gate.release();
    // The closed dialog's tables are still reloaded; its answer closes nothing.
    await h.tableRow(profile.id, 'late_two').waitFor();
    await page.waitForTimeout(300);
    assert.equal(await page.locator('[role="dialog"][aria-label="Create Table"]').count(), 1);
  });

  it('the structure editor sends nothing more once closed', async () => {
    const { profile, database } = connections.sqlite;
    await h.sql(profile.id, 'CREATE TABLE late_columns (id INTEGER)', database);
    await h.menu(h.databaseRow(profile.id, database), 'Refresh');
    await h.menu(h.tableRow(profile.id, 'late_columns'), 'Edit structure');
    const editor = page.locator('.structure-editor');
    await editor.locator('.se-row[data-row-id="orig-0"]').waitFor();
    for (const name of ['first_added', 'second_added']) {
      await editor.getByRole('button', { name: 'Add column' }).click();
      await page.waitForFunction(() => document.activeElement?.id.startsWith('col-name-new-') && document.activeElement.value === '');
      await page.keyboard.type(name);
    }
    const gate = await hold(/ADD COLUMN "first_added"/);
    takeSent();
    await button('Apply changes').click();
    await waitHeld(gate);
    await button('Cancel').click();
    await dialog().waitFor({ state: 'detached' });
    gate.release();
    const names = async () => (await h.columns(profile.id, database, 'late_columns')).map((c) => c.name);
    for (let i = 0; i < 100 && !(await names()).includes('first_added'); i++) await page.waitForTimeout(50);
    // Time for a second statement, were one sent.
    await page.waitForTimeout(300);
    const sent = takeSent();
    assert.equal(sent.length, 1, sent.join('\n'));
    assert.match(sent[0], /ADD COLUMN "first_added"/);
    assert.deepEqual(await names(), ['id', 'first_added']);
  });
});

describe('SQLite: a sole key column that is not INTEGER', () => {
  it('keeps NOT NULL, so SQLite refuses a NULL key', async () => {
    const { profile, database } = connections.sqlite;
    await h.menu(h.databaseRow(profile.id, database), 'Create table');
    await page.locator('.ct-table-name').fill('codes');
    await createInputs(0).nth(0).fill('code');
    await createInputs(0).nth(1).fill('TEXT');
    // The key's NOT NULL flag is set and cannot be cleared while it is a key.
    assert.equal(await createRow(0).locator('button[title="NOT NULL"]').isDisabled(), true);
    assert.equal(await createRow(0).locator('button[title="NOT NULL"]').getAttribute('aria-pressed'), 'true');
    assert.match(await page.locator('.ct-ddl').textContent(), /"code" TEXT PRIMARY KEY NOT NULL/);
    await button('Create Table').click();
    await dialog().waitFor({ state: 'detached' });
    const refused = await h.sqlError(profile.id, 'INSERT INTO codes (code) VALUES (NULL)', database);
    assert.match(refused ?? '', /NOT NULL constraint failed: codes\.code/);
  });
});

describe('structure editor: a partial failure and its re-apply', () => {
  it('marks what ran, and sends only what did not', async () => {
    const { profile, database } = connections.postgres;
    await h.sql(profile.id, `CREATE TABLE "${database}".parts (a int, b int, c int)`, null);
    await h.sql(profile.id, `INSERT INTO "${database}".parts VALUES (1, 2, 3)`, null);
    await h.menu(h.databaseRow(profile.id, database), 'Refresh');
    await h.menu(h.tableRow(profile.id, 'parts'), 'Edit structure');
    const editor = page.locator('.structure-editor');
    const row = (id) => editor.locator(`.se-row[data-row-id="${id}"]`);
    await row('orig-2').waitFor();
    await row('orig-0').hover();
    await row('orig-0').locator('button[title="Mark column for drop"]').click();
    await row('orig-1').locator('input').first().fill('a');
    await row('orig-2').locator('.se-type').fill('no_such_type');
    takeSent();
    await button('Apply changes').click();
    const error = editor.locator('.se-apply-error');
    await error.waitFor();
    assert.match(await error.textContent(), /^Database error: .*no_such_type/);
    const t = `"${database}"."parts"`;
    assert.deepEqual(takeSent(), [
      `ALTER TABLE ${t} DROP COLUMN "a";`,
      `ALTER TABLE ${t} RENAME COLUMN "b" TO "a";`,
      `ALTER TABLE ${t} ALTER COLUMN "c" TYPE no_such_type;`,
    ]);
    // The two that ran are listed and no longer marked; the failed change stays.
    assert.deepEqual(await editor.locator('.se-ran-line').allTextContents(), [
      `ALTER TABLE ${t} DROP COLUMN "a";`,
      `ALTER TABLE ${t} RENAME COLUMN "b" TO "a";`,
    ]);
    assert.deepEqual(await editor.locator('.se-row:not(.se-head)').evaluateAll((rs) => rs.map((r) => r.className)), [
      'se-row state-unchanged',
      'se-row state-modified',
    ]);
    await h.screenshot(join(ARTIFACTS, 'structure-editor-partial-failure.png'));

    await row('orig-2').locator('.se-type').fill('bigint');
    await button('Apply changes').click();
    await dialog().waitFor({ state: 'detached' });
    assert.deepEqual(takeSent(), [`ALTER TABLE ${t} ALTER COLUMN "c" TYPE bigint;`]);
    const columns = await h.columns(profile.id, database, 'parts');
    assert.deepEqual(columns.map((c) => [c.name, c.dataType]), [
      ['a', 'integer'],
      ['c', 'bigint'],
    ]);
    // The renamed column kept b's value.
    assert.deepEqual(await rows('postgres', `SELECT a, c FROM ${t}`), [[2, 3]]);
  });
});

describe('MariaDB: a restated column keeps its whole definition', () => {
  it('keeps length, sign, default, comment, collation and auto-increment', async () => {
    const { profile, database } = connections.mariadb;
    const t = `\`${database}\`.keep_def`;
    await h.sql(
      profile.id,
      `CREATE TABLE ${t} (id int AUTO_INCREMENT PRIMARY KEY, price decimal(10,2) unsigned NOT NULL DEFAULT 1.50 COMMENT 'net',
        title varchar(40) COLLATE utf8mb4_bin DEFAULT 'it''s', counter int NOT NULL)`,
      null,
    );
    await h.menu(h.databaseRow(profile.id, database), 'Refresh');
    await h.menu(h.tableRow(profile.id, 'keep_def'), 'Edit structure');
    const editor = page.locator('.structure-editor');
    const row = (id) => editor.locator(`.se-row[data-row-id="${id}"]`);
    await row('orig-3').waitFor();
    assert.deepEqual(await editor.locator('.se-type').evaluateAll((els) => els.map((e) => e.value)), [
      'int(11)', 'decimal(10,2) unsigned', 'varchar(40)', 'int(11)',
    ]);
    await row('orig-0').locator('input').first().fill('key_id');
    await row('orig-1').locator('.null-switch').click();
    await row('orig-2').locator('input').first().fill('heading');
    await row('orig-2').locator('.null-switch').click();
    await row('orig-3').locator('input').first().fill('count');
    await row('orig-3').locator('.se-default').fill('7');
    const script = await editor.locator('.sql-preview').evaluate((el) => [...el.children].map((l) => l.textContent).join('\n'));
    assert.equal(
      script,
      [
        `ALTER TABLE ${t.replace('keep_def', '`keep_def`')}`,
        '  RENAME COLUMN `id` TO `key_id`,',
        "  CHANGE COLUMN `price` `price` decimal(10,2) unsigned NULL DEFAULT 1.50 COMMENT 'net',",
        "  CHANGE COLUMN `title` `heading` varchar(40) COLLATE utf8mb4_bin NOT NULL DEFAULT 'it''s',",
        '  CHANGE COLUMN `counter` `count` int(11) NOT NULL DEFAULT 7;',
      ].join('\n'),
    );
    await button('Apply changes').click();
    await dialog().waitFor({ state: 'detached' });
    const catalogue = await rows(
      'mariadb',
      `SELECT COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_DEFAULT, EXTRA, COLLATION_NAME, COLUMN_COMMENT
       FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '${database}' AND TABLE_NAME = 'keep_def' ORDER BY ORDINAL_POSITION`,
    );
    assert.deepEqual(catalogue, [
      ['key_id', 'int(11)', 'NO', null, 'auto_increment', null, ''],
      ['price', 'decimal(10,2) unsigned', 'YES', '1.50', '', null, 'net'],
      ['heading', 'varchar(40)', 'NO', "'it''s'", '', 'utf8mb4_bin', ''],
      ['count', 'int(11)', 'NO', '7', '', null, ''],
    ]);
  });
});
