// The object tree against the real program, SQLite, PostgreSQL and MariaDB:
// browsing, search, tabs opened from the tree, the menus and their query
// templates, the DDL script, the ER diagram and a database of 10,000 tables.
// scripts/test starts the servers and sets QDB_PG_* and QDB_MYSQL_*.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, it } from 'node:test';
import { openPage, startBrowser, startProgram, tempDir } from './harness.mjs';
import { connectTo, dropScratchDatabases, kinds, makeTreeHelpers } from './treeHelpers.mjs';

const ARTIFACTS = resolve(dirname(fileURLToPath(import.meta.url)), '../../build/artifacts');

let configHome;
let work;
let browser;
let program;
let page;
let problems;
let h;

before(async () => {
  configHome = tempDir('config');
  work = tempDir('work');
  mkdirSync(ARTIFACTS, { recursive: true });
  browser = await startBrowser();
  program = await startProgram(configHome);
  ({ page, problems } = await openPage(browser.context, program.url));
  await page.setViewportSize({ width: 1280, height: 800 });
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(program.url).origin });
  h = makeTreeHelpers(page);
});

after(async () => {
  await browser?.close();
  await program?.stop();
  rmSync(configHome, { recursive: true, force: true });
  rmSync(work, { recursive: true, force: true });
});

const SHOP_SQL = {
  sqlite: [
    'CREATE TABLE customers (id INTEGER PRIMARY KEY, email TEXT NOT NULL, token BLOB)',
    'CREATE TABLE orders (order_id INTEGER PRIMARY KEY, customer_id INTEGER REFERENCES customers(id), total REAL)',
    "INSERT INTO customers (id, email) VALUES (1, 'a@b')",
  ],
  postgres: (s) => [
    `CREATE SCHEMA "${s}"`,
    `CREATE TABLE "${s}".customers (id serial PRIMARY KEY, email text NOT NULL, token uuid)`,
    `CREATE TABLE "${s}".orders (order_id serial PRIMARY KEY, customer_id integer REFERENCES "${s}".customers(id), total numeric(10,2))`,
    `INSERT INTO "${s}".customers (email) VALUES ('a@b')`,
  ],
  mariadb: (s) => [
    `CREATE DATABASE \`${s}\``,
    `CREATE TABLE \`${s}\`.customers (id int AUTO_INCREMENT PRIMARY KEY, email varchar(80) NOT NULL, token char(36))`,
    `CREATE TABLE \`${s}\`.orders (order_id int AUTO_INCREMENT PRIMARY KEY, customer_id int, total decimal(10,2), FOREIGN KEY (customer_id) REFERENCES \`${s}\`.customers(id))`,
    `INSERT INTO \`${s}\`.customers (email) VALUES ('a@b')`,
  ],
};

describe('object tree', () => {
  const suffix = Math.random().toString(36).slice(2, 8);
  const connections = {};

  before(async () => {
    for (const kind of kinds(work)) {
      const database = kind.driver === 'sqlite' ? kind.profile.filePath : `tree_${suffix}`;
      const statements = kind.driver === 'sqlite' ? SHOP_SQL.sqlite : SHOP_SQL[kind.driver](database);
      await connectTo(h, kind.profile);
      for (const statement of statements) await h.sql(kind.profile.id, statement, kind.driver === 'sqlite' ? 'main' : null);
      connections[kind.driver] = { ...kind, database };
    }
    await h.store((s) => Promise.all(s.connection.getState().activeIds.map((id) => s.schema.getState().loadDatabases(id))));
  });

  after(async () => {
    await dropScratchDatabases(h, connections);
  });

  it('shows a header per open connection and loads a database\u2019s tables and columns on a click', async () => {
    assert.deepEqual(await page.locator('.tree-conn-name').allTextContents(), ['local file', 'pg', 'maria']);
    // The last connection made has the focus.
    assert.equal(await page.locator('.tree-conn-header.focused .tree-conn-name').textContent(), 'maria');
    for (const driver of ['sqlite', 'postgres', 'mariadb']) {
      const { profile, database } = connections[driver];
      await h.expandDatabase(profile.id, database);
      assert.deepEqual(await h.tableNames(profile.id), ['customers', 'orders']);
      await h.waitColumns(profile.id, database, 'orders', 3);
    }
    const { profile } = connections.mariadb;
    // Columns load with the tables and wait under a collapsed table; its chevron opens it.
    await h.tableRow(profile.id, 'orders').locator('.tree-chevron-button').click();
    assert.deepEqual(await h.columnTexts(profile.id), [
      ['order_id', 'int'],
      ['customer_id', 'int'],
      ['total', 'decimal'],
    ]);
    assert.equal(await h.tree(profile.id).locator('.tree-column').first().locator('.tree-icon-key').count(), 1);
    await h.tableRow(profile.id, 'orders').locator('.tree-chevron-button').click();
    assert.equal(await h.tree(profile.id).locator('.tree-column').count(), 0);
    // The expand-all buttons show under the pointer.
    const dbRow = h.databaseRow(profile.id, connections.mariadb.database);
    await dbRow.hover();
    await dbRow.locator('button[title="Expandir todas as tabelas"]').click();
    assert.equal(await h.tree(profile.id).locator('.tree-column').count(), 6);
    await dbRow.locator('button[title="Recolher todas as tabelas"]').click();
    assert.equal(await h.tree(profile.id).locator('.tree-column').count(), 0);
    // Collapsing a connection removes its tree; its expanded state stays in the store.
    await page.locator('.tree-conn-header', { hasText: 'maria' }).click();
    assert.equal(await h.tree(profile.id).count(), 0);
    await page.locator('.tree-conn-header', { hasText: 'maria' }).click();
    assert.deepEqual(await h.tableNames(profile.id), ['customers', 'orders']);
  });

  it('searches by name and by data type, highlighting what matched', async () => {
    const search = page.locator('.tree-search-input');
    await search.fill('order_');
    const pg = connections.postgres.profile.id;
    assert.deepEqual(await h.tableNames(pg), ['orders']);
    assert.deepEqual(await h.columnTexts(pg), [['order_id', 'integer']]);
    assert.equal(await h.tree(pg).locator('.tree-column .tree-name.hit').count(), 1);

    await search.fill('UU');
    assert.deepEqual(await h.tableNames(pg), ['customers']);
    assert.deepEqual(await h.columnTexts(pg), [['token', 'uuid']]);
    assert.equal(await h.tree(pg).locator('.tree-type.hit').textContent(), 'uuid');
    await h.screenshot(join(ARTIFACTS, 'object-tree-search.png'));
    // No other connection has a uuid column, and no database there is named by it.
    assert.equal(await h.tree(connections.mariadb.profile.id).locator('.tree-table').count(), 0);

    await page.locator('.tree-search-clear').click();
    assert.equal(await search.inputValue(), '');
    assert.deepEqual(await h.tableNames(pg), ['customers', 'orders']);
    await h.screenshot(join(ARTIFACTS, 'object-tree.png'));
  });

  it('opens a table tab on a click, once per table', async () => {
    const { profile, database } = connections.postgres;
    await h.tableRow(profile.id, 'customers').click();
    await h.tableRow(profile.id, 'customers').click();
    const tabs = await h.store((s) => s.tabs.getState().tabs.map((t) => [t.mode, t.title, t.database, t.tableName]));
    assert.deepEqual(tabs.filter((t) => t[1] === 'customers'), [['table', 'customers', database, 'customers']]);
    await page.waitForFunction(() => {
      const t = window.__quenfeldbStores.tabs.getState().tabs.find((x) => x.title === 'customers');
      return t && !t.isExecuting;
    });
    const tab = await h.store((s) => s.tabs.getState().tabs.find((x) => x.title === 'customers'));
    assert.equal(tab.error, null);
    assert.equal(tab.result.rows.length, 1);
  });

  it('opens the menus by node and kind, one at a time, turned back at the window\u2019s edge', async () => {
    const { profile, database } = connections.sqlite;
    await h.tableRow(profile.id, 'orders').click({ button: 'right' });
    assert.deepEqual(await h.menuLabels(), [
      'Open table', 'New query', 'Edit structure', 'Copy name', 'Copy SELECT', 'Create table script',
      'Rename table', 'Truncate table', 'Drop table', 'Refresh',
    ]);
    // A second right click closes the first menu and opens the other.
    await h.databaseRow(profile.id, database).click({ button: 'right' });
    assert.equal(await page.locator('.tree-menu').count(), 1);
    assert.deepEqual(await h.menuLabels(), ['Copy name', 'New query', 'ER diagram', 'Create table', 'Refresh']);
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.tree-menu').count(), 0);

    // Near the right edge the menu opens 200 px left of the pointer.
    await page.setViewportSize({ width: 300, height: 800 });
    const box = await h.tableRow(profile.id, 'orders').boundingBox();
    await page.mouse.click(250, box.y + 5, { button: 'right' });
    assert.equal(await page.locator('.tree-menu').evaluate((m) => m.style.left), '50px');
    await page.mouse.click(10, 790);
    assert.equal(await page.locator('.tree-menu').count(), 0);
    await page.setViewportSize({ width: 1280, height: 800 });
  });

  for (const driver of ['sqlite', 'postgres', 'mariadb']) {
    it(`${driver}: the table's query copies and opens in the kind's own dialect and runs`, async () => {
      const { profile, database } = connections[driver];
      const expected = {
        sqlite: 'SELECT * FROM "customers" LIMIT 100',
        postgres: `SELECT * FROM "${database}"."customers" LIMIT 100`,
        mariadb: `SELECT * FROM \`${database}\`.\`customers\` LIMIT 100`,
      }[driver];
      await h.menu(h.tableRow(profile.id, 'customers'), 'Copy SELECT');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), expected);
      await h.menu(h.tableRow(profile.id, 'customers'), 'New query');
      const tab = await h.activeTab();
      assert.deepEqual([tab.mode, tab.title, tab.database, tab.query], ['query', 'customers', database, expected]);
      const ran = await h.runActiveTab();
      assert.equal(ran.error, null);
      assert.deepEqual(ran.result.columns.map((c) => c.name), ['id', 'email', 'token']);
      assert.equal(ran.result.rows.length, 1);

      await h.menu(h.databaseRow(profile.id, database), 'New query');
      const empty = await h.activeTab();
      assert.deepEqual([empty.title, empty.database, empty.query], ['Query', database, '']);
    });
  }

  it('puts a table\u2019s DDL into a query tab, and opens nothing when the back end refuses', async () => {
    const { profile, database } = connections.postgres;
    await h.menu(h.tableRow(profile.id, 'customers'), 'Create table script');
    await page.waitForFunction(() => window.__quenfeldbStores.tabs.getState().tabs.some((t) => t.title === 'CREATE customers'));
    const tab = await h.activeTab();
    const ddl = await h.store((s, a) => s.commands.get_table_ddl(a.c, a.d, 'customers'), { c: profile.id, d: database });
    assert.deepEqual([tab.title, tab.database, tab.query], ['CREATE customers', database, ddl]);
    assert.match(ddl, /CREATE TABLE/);

    // A table the back end no longer knows: no tab opens.
    await h.sql(profile.id, `CREATE TABLE "${database}".ephemeral (x int)`, null);
    await h.menu(h.databaseRow(profile.id, database), 'Refresh');
    await h.tableRow(profile.id, 'ephemeral').waitFor();
    await h.sql(profile.id, `DROP TABLE "${database}".ephemeral`, null);
    const before = (await h.store((s) => s.tabs.getState().tabs)).length;
    await h.menu(h.tableRow(profile.id, 'ephemeral'), 'Create table script');
    await page.waitForTimeout(500);
    assert.equal((await h.store((s) => s.tabs.getState().tabs)).length, before);
  });

  it('draws the ER diagram with its relation count, zoom, pan and drag', async () => {
    const { profile, database } = connections.postgres;
    await h.sql(profile.id, `CREATE TABLE "${database}".items (id serial PRIMARY KEY, order_id int REFERENCES "${database}".orders(order_id), parent_id int REFERENCES "${database}".items(id))`, null);
    await h.menu(h.databaseRow(profile.id, database), 'Refresh');
    await h.waitColumns(profile.id, database, 'items', 3);
    await h.menu(h.databaseRow(profile.id, database), 'ER diagram');
    const view = page.locator('.er-view');
    await view.locator('.er-card').first().waitFor();
    assert.equal(await view.locator('.er-database').textContent(), database);
    assert.deepEqual(await view.locator('.er-card').evaluateAll((cards) => cards.map((c) => c.dataset.table)), [
      'customers', 'items', 'orders',
    ]);
    assert.equal(await view.locator('.er-count').textContent(), '3 relationships');
    assert.equal(await view.locator('.er-relation').count(), 3);
    // Foreign-key columns are drawn in indigo.
    const items = view.locator('.er-card[data-table="items"] text');
    assert.deepEqual(await items.allTextContents(), ['items', 'id', 'order_id', 'parent_id']);
    assert.equal(await items.nth(2).getAttribute('fill'), '#818cf8');
    assert.equal(await items.nth(1).getAttribute('fill'), '#71717a');
    await h.screenshot(join(ARTIFACTS, 'er-diagram.png'));

    const zoom = () => view.locator('.er-zoom').textContent();
    await view.locator('button[title="Zoom in"]').click();
    assert.equal(await zoom(), '110%');
    const canvas = await view.locator('.er-canvas').boundingBox();
    await page.mouse.move(canvas.x + 900, canvas.y + 500);
    await page.mouse.wheel(0, 100);
    await page.waitForFunction(() => document.querySelector('.er-zoom')?.textContent === '100%');
    for (let i = 0; i < 40; i++) await view.locator('button[title="Zoom out"]').click();
    assert.equal(await zoom(), '20%');
    await view.locator('button[title="Reset view"]').click();
    assert.equal(await zoom(), '100%');

    // At zoom 2, dragging a card 100 screen pixels moves it 50 units.
    for (let i = 0; i < 10; i++) await view.locator('button[title="Zoom in"]').click();
    const card = view.locator('.er-card[data-table="customers"]');
    const at = await card.getAttribute('transform');
    assert.equal(at, 'translate(40 40)');
    const box = await card.locator('rect').nth(1).boundingBox();
    await page.mouse.move(box.x + 20, box.y + 20);
    await page.mouse.down();
    await page.mouse.move(box.x + 120, box.y + 20, { steps: 4 });
    await page.mouse.up();
    assert.equal(await card.getAttribute('transform'), 'translate(90 40)');
    // Panning moves the whole stage by the pointer's movement in screen pixels.
    await page.mouse.move(canvas.x + 1100, canvas.y + 650);
    await page.mouse.down();
    await page.mouse.move(canvas.x + 1060, canvas.y + 620, { steps: 3 });
    await page.mouse.up();
    assert.equal(await view.locator('.er-stage').getAttribute('transform'), 'translate(-40 -30) scale(2)');
    await view.locator('button[title="Close"]').click();
    assert.equal(await view.count(), 0);
  });
});

describe('a database of 10,000 tables', () => {
  const profile = {
    id: 'many', name: 'many', driver: 'sqlite', host: '', port: 0, username: '', password: '', database: 'main',
  };
  const COUNT = 10_000;

  before(async () => {
    profile.filePath = join(work, 'many.db');
    await connectTo(h, profile);
    const script = ['BEGIN'];
    for (let i = 0; i < COUNT; i++) script.push(`CREATE TABLE t${String(i).padStart(5, '0')} (id INTEGER PRIMARY KEY, v TEXT)`);
    script.push('COMMIT');
    await h.sql(profile.id, script.join(';\n'), 'main');
    await h.store((s) => s.schema.getState().loadDatabases('many'));
    // Only this tree is on screen for the measurement.
    for (const name of ['local file', 'pg', 'maria']) {
      const header = page.locator('.tree-conn-header', { hasText: name });
      if ((await header.count()) && (await page.locator('.schema-tree').count()) > 1) await header.click();
    }
  });

  it('opens and scrolls without a stall, drawing only the rows in view', async (t) => {
    await page.evaluate(() => {
      window.__longTasks = [];
      new PerformanceObserver((list) => window.__longTasks.push(...list.getEntries().map((e) => e.duration))).observe({
        type: 'longtask',
        buffered: false,
      });
    });
    const started = Date.now();
    await h.databaseRow(profile.id, profile.filePath).click();
    await h.tableRow(profile.id, 't00000').waitFor();
    const opened = Date.now() - started;
    const rows = await h.tree(profile.id).locator('.tree-row').count();
    assert.ok(rows < 80, `${rows} rows drawn`);
    const panel = page.locator('.tree-panel');
    for (let i = 1; i <= 20; i++) {
      await panel.evaluate((el, y) => {
        el.scrollTop = y;
      }, i * 12_000);
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    }
    await panel.evaluate((el) => {
      el.scrollTop = el.scrollHeight;
    });
    await h.tableRow(profile.id, 't09999').waitFor();
    const longest = await page.evaluate(() => Math.max(0, ...window.__longTasks));
    t.diagnostic(`opened in ${opened} ms, longest task ${longest} ms`);
    assert.ok(opened < 3000, `opened in ${opened} ms`);
    // A stall a user would notice; on a two-core or busy machine ordinary work passes 250 ms.
    assert.ok(longest < 1000, `longest task ${longest} ms`);
    assert.ok((await h.tree(profile.id).locator('.tree-row').count()) < 80);
    assert.deepEqual(problems.filter((p) => !p.includes('Bad Request')), []);
  });
});
