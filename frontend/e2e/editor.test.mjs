// The query editor against the real program, SQLite and PostgreSQL: runs of
// the whole text and of the selection, cancel, the database picker and the
// completions of both languages. Needs a Secret Service for the saved
// profiles (scripts/test.d/frontend.sh runs it in a private keyring session)
// and the PostgreSQL test server that scripts/test starts.
import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import {
  ARTIFACTS,
  activeTab,
  firstCell,
  recordQueries,
  required,
  setEditorText,
  stores,
  suggestWidget,
  suggestionLabels,
  waitForTab,
} from './editorPage.mjs';
import { openPage, startBrowser, startProgram, tempDir } from './harness.mjs';

const suffix = Math.random().toString(16).slice(2, 10);
let configHome;
let dataDir;
let program;
let browser;
let page;
let problems;
let sent;
// Refused calls; only the pings of the pretended MongoDB connection may be among them.
const refused = [];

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

// As most users fill it: the profile names its database, which PostgreSQL's picker does not list.
const pgNamed = () => ({ ...pg(), id: `e2e-pg-named-${suffix}`, name: 'pg named' });

const toolbar = () => page.locator('.query-toolbar');
const runButton = () => toolbar().locator('.run-button');
const editorNode = () => page.locator('.query-editor [data-mode-id]');

/** Opens a profile from the connection list: it connects and opens its query tab. */
async function openProfile(profile) {
  await page.locator(`.conn-row[data-profile-id="${profile.id}"] .conn-text`).click();
  await waitForTab(page, (t) => t.connectionId === profile.id, `the query tab of ${profile.name}`);
  await page.locator('.monaco-editor .view-lines').waitFor();
}

const lastSent = () => sent[sent.length - 1];

before(async () => {
  configHome = tempDir('config');
  dataDir = tempDir('data');
  program = await startProgram(configHome);
  browser = await startBrowser();
  ({ page, problems } = await openPage(browser.context, program.url));
  await page.setViewportSize({ width: 1400, height: 820 });
  sent = recordQueries(page);
  page.on('response', async (r) => {
    if (r.status() === 200) return;
    refused.push(`${r.url()} ${r.request().postData()} ${await r.text()}`);
  });
  await stores(page, (s, list) => list.forEach((p) => s.connection.getState().addSaved(p)), [lite(), pg(), pgNamed()]);
});

after(async () => {
  const dropSchema = (s, [id, schema]) =>
    s.commands.execute_query(id, `DROP SCHEMA IF EXISTS ${schema} CASCADE`, null).catch(() => null);
  if (page) await stores(page, dropSchema, [pg().id, `e2e_${suffix}`]).catch(() => {});
  await browser?.close();
  await program?.stop();
  rmSync(configHome, { recursive: true, force: true });
  rmSync(dataDir, { recursive: true, force: true });
});

describe('query editor on SQLite', () => {
  it('opens with the placeholder; a blank text disables Run and Save and the keys send nothing', async () => {
    await openProfile(lite());
    assert.equal(await editorNode().getAttribute('data-mode-id'), 'sql');
    assert.equal(await page.locator('.editorPlaceholder').textContent(), 'SELECT * FROM my_table LIMIT 100;');
    assert.equal(await runButton().textContent(), 'Run');
    assert.equal(await runButton().isDisabled(), true);
    assert.equal(await toolbar().locator('button[title="Save query"]').isDisabled(), true);
    assert.equal(await toolbar().locator('.key-hint').textContent(), 'Ctrl+Enter');
    await setEditorText(page, '   \n  ');
    for (const key of ['Control+Enter', 'F5', 'Escape']) await page.keyboard.press(key);
    await page.waitForTimeout(200);
    assert.deepEqual(sent, []);
    assert.equal(await runButton().isDisabled(), true);
    // The profile's name at the right, and the results toggle.
    assert.equal(await toolbar().locator('.profile-name').textContent(), 'lite');
    assert.equal(await toolbar().locator('.results-toggle').getAttribute('title'), 'Hide results panel');
  });

  it('runs all from Run, exactly the selection from Ctrl+Enter and F5, and all for a blank selection', async () => {
    await setEditorText(page, 'CREATE TABLE users (id INTEGER PRIMARY KEY, name TEXT);');
    await runButton().click();
    await waitForTab(page, (t) => !t.isExecuting && t.result !== null);
    const more =
      "INSERT INTO users VALUES (1, 'ada'); CREATE TABLE orders (id INTEGER PRIMARY KEY, user_id INTEGER, total REAL)";
    await stores(page, (s, [id, sql]) => s.commands.execute_query(id, sql, null), [lite().id, more]);

    await setEditorText(page, 'SELECT 1 AS a;\n  SELECT name AS b FROM users  ');
    await page.keyboard.press('Control+End');
    await page.keyboard.press('Shift+Home');
    await page.keyboard.press('Shift+Home');
    const before = sent.length;
    await page.keyboard.press('Control+Enter');
    assert.equal(await firstCell(page), 'ada');
    assert.equal(lastSent().query, '  SELECT name AS b FROM users  ');
    assert.equal(lastSent().database, null);
    // F5 in the editor is the editor's own: the window's handler does not run it a second time.
    await page.keyboard.press('F5');
    await waitForTab(page, (t) => !t.isExecuting);
    await page.waitForTimeout(300);
    assert.equal(sent.length, before + 2);
    assert.equal(lastSent().query, '  SELECT name AS b FROM users  ');

    await setEditorText(page, 'SELECT 3 AS c\n    ');
    await page.keyboard.press('Control+End');
    await page.keyboard.press('Shift+Home');
    await page.keyboard.press('Control+Enter');
    assert.equal(await firstCell(page), 3);
    assert.equal(lastSent().query, 'SELECT 3 AS c\n    ');
  });

  it('offers the tables after FROM and the columns of an alias, from the tree as it is loaded', async () => {
    const id = lite().id;
    const database = await stores(page, (s, c) => s.schema.getState().getNodes(c)[0].name, id);
    // What expanding the database in the tree does: its tables, then their columns.
    await stores(page, (s, [c, d]) => s.schema.getState().loadTables(c, d), [id, database]);
    await page.waitForFunction(
      ([c, d]) =>
        window.__quenfeldbStores.schema
          .getState()
          .getNodes(c)
          .find((n) => n.name === d)
          ?.children?.every((t) => t.children),
      [id, database],
    );
    const picker = toolbar().locator('.database-picker select');
    assert.deepEqual(await picker.locator('option').allTextContents(), ['-- database --', database]);
    assert.equal(await picker.inputValue(), '');

    // Without a database no tables are offered after FROM.
    await setEditorText(page, '');
    await page.keyboard.type('SELECT * FROM ');
    await page.waitForTimeout(400);
    assert.equal(await suggestWidget(page).count(), 0);

    await picker.selectOption(database);
    await setEditorText(page, '');
    await page.keyboard.type('SELECT * FROM ');
    assert.deepEqual(await suggestionLabels(page), ['orders', 'users']);
    await page.keyboard.press('Escape');

    await setEditorText(page, 'SELECT * FROM users u WHERE u');
    await page.keyboard.type('.');
    assert.deepEqual(await suggestionLabels(page), ['id', 'name']);
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: join(ARTIFACTS, 'query-completion.png') });
    await page.keyboard.press('Escape');
    assert.equal(await suggestWidget(page).count(), 0);
    // The run uses the picked database.
    await setEditorText(page, 'SELECT name FROM users');
    await page.keyboard.press('Control+Enter');
    assert.equal(await firstCell(page), 'ada');
    assert.equal(lastSent().database, database);
  });
});

describe('editing', () => {
  const cursors = () => page.locator('.query-editor .cursors-layer .cursor').count();

  it('selects a column while Alt is held and adds cursors with Ctrl and a click', async () => {
    await setEditorText(page, 'abcdef\nabcdef\nabcdef');
    // Monaco paints the new lines on a later frame and may replace line nodes
    // while doing so: measure once all three show the text, top to bottom.
    const boxes = await page.waitForFunction(() => {
      const lines = [...document.querySelectorAll('.query-editor .view-line')];
      if (lines.length !== 3 || lines.some((l) => l.textContent.replace(/\u00a0/g, ' ') !== 'abcdef')) return null;
      return lines
        .map((l) => l.getBoundingClientRect())
        .sort((a, b) => a.top - b.top)
        .map((r) => ({ x: r.x, y: r.y, width: r.width, height: r.height }));
    });
    const [first, , third] = await boxes.jsonValue();
    const charWidth = first.width / 6;
    await page.keyboard.down('Alt');
    await page.mouse.move(first.x + 1, first.y + first.height / 2);
    await page.mouse.down();
    await page.mouse.move(first.x + charWidth * 3, third.y + third.height / 2, { steps: 5 });
    await page.mouse.up();
    await page.keyboard.up('Alt');
    assert.equal(await cursors(), 3);
    // Released: a plain drag selects text again, with one cursor.
    await page.mouse.move(first.x + 1, first.y + first.height / 2);
    await page.mouse.down();
    await page.mouse.move(first.x + charWidth * 3, third.y + third.height / 2, { steps: 5 });
    await page.mouse.up();
    assert.equal(await cursors(), 1);
    await page.mouse.click(first.x + charWidth * 5, first.y + first.height / 2);
    await page.keyboard.down('Control');
    await page.mouse.click(first.x + charWidth * 2, third.y + third.height / 2);
    await page.keyboard.up('Control');
    assert.equal(await cursors(), 2);
  });

  it('takes the clipboard text by Ctrl+V and by Shift+Insert', async () => {
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(program.url).origin });
    const text = 'SELECT 42 AS pasted';
    await page.evaluate((t) => navigator.clipboard.writeText(t), text);
    for (const keys of ['Control+V', 'Shift+Insert']) {
      await setEditorText(page, '');
      await page.keyboard.press(keys);
      await page.waitForFunction(() => {
        const t = window.__quenfeldbStores.tabs.getState();
        return t.tabs.find((x) => x.id === t.activeTabId)?.query !== '';
      });
      assert.equal((await activeTab(page)).query, text, keys);
    }
  });

  it('keeps the text over a tab switch, with a fresh undo history', async () => {
    await setEditorText(page, 'SELECT 1');
    const id = (await activeTab(page)).id;
    await page.locator('button[title="New Query Tab"]').click();
    await waitForTab(page, (t) => t.id !== id);
    await stores(page, (s, tab) => s.tabs.getState().setActiveTab(tab), id);
    await page.locator('.monaco-editor .view-lines').click();
    await page.keyboard.press('Control+Z');
    assert.equal((await activeTab(page)).query, 'SELECT 1');
    const other = (await stores(page, (s) => s.tabs.getState().tabs)).find((t) => t.id !== id && t.query === '');
    await stores(page, (s, tab) => s.tabs.getState().removeTab(tab), other.id);
  });
});

describe('query editor on PostgreSQL', () => {
  it('cancels at once; a rerun after the cancel shows the new answer and the old one never lands', async () => {
    await openProfile(pg());
    await setEditorText(page, "SELECT 'previous' AS v");
    await page.keyboard.press('Control+Enter');
    assert.equal(await firstCell(page), 'previous');

    await setEditorText(page, "SELECT 'old' AS v FROM pg_sleep(1.5)");
    const oldAnswer = page.waitForResponse((r) => r.request().postData()?.includes("'old'") ?? false);
    await page.keyboard.press('Control+Enter');
    await waitForTab(page, (t) => t.isExecuting);
    assert.equal(await runButton().textContent(), 'Cancelar');
    assert.equal(await runButton().getAttribute('title'), 'Cancelar query (Esc)');
    assert.equal(await toolbar().locator('.key-hint').textContent(), 'Esc');
    await page.keyboard.press('Escape');
    let tab = await activeTab(page);
    assert.equal(tab.isExecuting, false);
    assert.equal(tab.error, null);
    assert.equal(tab.result.rows[0][0], 'previous');
    assert.equal(await runButton().textContent(), 'Run');

    await setEditorText(page, "SELECT 'new' AS v FROM pg_sleep(3)");
    const newAnswer = page.waitForResponse((r) => r.request().postData()?.includes("'new'") ?? false);
    await page.keyboard.press('Control+Enter');
    await oldAnswer;
    await page.waitForTimeout(200);
    tab = await activeTab(page);
    assert.equal(tab.isExecuting, true, 'the cancelled answer does not end the new run');
    assert.equal(tab.result.rows[0][0], 'previous');
    await newAnswer;
    assert.equal(await firstCell(page), 'new');
  });

  it('lets only the latest of two overlapping runs land, also when the older one answers last', async () => {
    await setEditorText(page, "SELECT 'slow' AS v FROM pg_sleep(1.5)");
    const slowAnswer = page.waitForResponse((r) => r.request().postData()?.includes("'slow'") ?? false);
    await page.keyboard.press('Control+Enter');
    await setEditorText(page, "SELECT 'fast' AS v");
    await page.keyboard.press('Control+Enter');
    assert.equal(await firstCell(page), 'fast');
    await slowAnswer;
    await page.waitForTimeout(200);
    const tab = await activeTab(page);
    assert.equal(tab.result.rows[0][0], 'fast');
    assert.equal(tab.isExecuting, false);
  });

  it('runs against the picked schema, and with null after "-- database --"', async () => {
    const id = pg().id;
    const schema = `e2e_${suffix}`;
    await setEditorText(page, `CREATE SCHEMA ${schema}`);
    await page.keyboard.press('Control+Enter');
    await waitForTab(page, (t) => !t.isExecuting);
    // The picker waits for the database list.
    await stores(page, (s, c) => s.schema.getState().removeConnection(c), id);
    assert.equal(await toolbar().locator('.database-picker').count(), 0);
    await stores(page, (s, c) => s.schema.getState().loadDatabases(c), id);
    const picker = toolbar().locator('.database-picker select');
    const names = await picker.locator('option').allTextContents();
    assert.equal(names[0], '-- database --');
    assert.ok(names.includes(schema) && names.includes('public'), names.join(', '));

    await picker.selectOption(schema);
    await setEditorText(page, 'SELECT current_schema()');
    await page.keyboard.press('Control+Enter');
    assert.equal(await firstCell(page), schema);
    assert.equal(lastSent().database, schema);

    await picker.selectOption('');
    assert.equal(await picker.inputValue(), '');
    await page.locator('.monaco-editor .view-lines').click();
    await page.keyboard.press('Control+Enter');
    await waitForTab(page, (t) => !t.isExecuting);
    assert.equal(lastSent().database, null);
  });
});

describe('a PostgreSQL profile that names its database', () => {
  it('runs an unqualified statement on the profile database and saves no database', async () => {
    const table = `e2e_many_${suffix}`;
    const profile = pgNamed();
    await openProfile(profile);
    await stores(
      page,
      (s, [id, t]) => s.commands.execute_query(id, `CREATE TABLE public.${t} AS SELECT 1 AS n UNION ALL SELECT 2`, null),
      [profile.id, table],
    );
    try {
      const picker = toolbar().locator('.database-picker select');
      assert.equal(await picker.inputValue(), '');
      assert.equal(await picker.locator('option:checked').textContent(), '-- database --');

      await setEditorText(page, `SELECT count(*) AS c FROM ${table}`);
      await page.keyboard.press('Control+Enter');
      await waitForTab(page, (t) => !t.isExecuting);
      const tab = await activeTab(page);
      assert.equal(tab.error, null);
      assert.equal(String(tab.result.rows[0][0]), '2');
      assert.equal(lastSent().database, null);

      await toolbar().locator('button[title="Save query"]').click();
      await toolbar().locator('.naming-input').waitFor();
      await page.keyboard.press('Enter');
      await toolbar().locator('.save-message').waitFor();
      const record = await stores(
        page,
        (s, id) => s.savedQueries.getState().saved.find((q) => q.id === id),
        (await activeTab(page)).savedQueryId,
      );
      assert.equal('database' in record, false);
    } finally {
      await stores(page, (s, [id, t]) => s.commands.execute_query(id, `DROP TABLE IF EXISTS public.${t}`, null), [
        profile.id,
        table,
      ]);
    }
  });
});

describe('query editor on a MongoDB connection', () => {
  // No MongoDB server is part of the tests: an open connection and its tree are put in the stores.
  const mongo = {
    id: `e2e-mongo-${suffix}`,
    name: 'docs',
    driver: 'mongodb',
    host: 'localhost',
    port: 27017,
    username: '',
    password: '',
  };

  it('edits command documents as JSON with operator, collection and key completions', async () => {
    await stores(page, (s, m) => {
      const c = s.connection.getState();
      s.connection.setState({ activeIds: [...c.activeIds, m.id], activeConfigs: { ...c.activeConfigs, [m.id]: m } });
      const column = (table, name, isPrimaryKey) => ({
        type: 'column', name, database: 'shop', table,
        columnInfo: { name, dataType: 'string', isNullable: true, isPrimaryKey },
      });
      const table = (name, columns) => ({
        type: 'table', name, database: 'shop', isExpanded: false,
        tableInfo: { name, tableType: 'collection' }, children: columns.map((n, i) => column(name, n, i === 0)),
      });
      s.schema.setState({
        schemas: {
          ...s.schema.getState().schemas,
          [m.id]: {
            isLoading: false,
            nodes: [
              {
                type: 'database',
                name: 'shop',
                isExpanded: true,
                children: [table('users', ['_id', 'email']), table('orders', ['_id', 'total'])],
              },
              { type: 'database', name: 'admin', isExpanded: false },
            ],
          },
        },
      });
      s.tabs.getState().addTab(m.id, 'Query - docs', 'shop');
    }, mongo);
    await page.locator('.query-editor [data-mode-id="json"]').waitFor();
    assert.equal(
      await page.locator('.editorPlaceholder').textContent(),
      '{"find": "collection", "filter": {}, "limit": 100}',
    );

    await setEditorText(page, '{"find": ');
    await page.keyboard.type('"');
    assert.deepEqual(await suggestionLabels(page), ['orders', 'users']);
    await page.keyboard.press('Escape');

    await setEditorText(page, '{"find": "users", "filter": {"email": {');
    await page.keyboard.type('"$');
    const operators = await suggestionLabels(page);
    assert.equal(operators[0], '$all');
    assert.ok(operators.includes('$eq') && operators.includes('$elemMatch'), operators.join(' '));
    await page.keyboard.press('Escape');

    await setEditorText(page, '{"find": "users", ');
    await page.keyboard.type('"');
    // The JSON language may add its own ("$schema") beside the command keys and the collection's fields.
    const keys = await suggestionLabels(page);
    for (const key of ['find', 'filter', 'limit', 'skip', 'sort', 'projection', 'db', '_id', 'email']) {
      assert.ok(keys.includes(key), `${key} in ${keys.join(' ')}`);
    }
    assert.ok(!keys.includes('total'), 'fields of the find collection only');
    await page.keyboard.press('Escape');

    await setEditorText(page, '{"db": ');
    await page.keyboard.type('"');
    assert.deepEqual(await suggestionLabels(page), ['admin', 'shop']);
    await page.keyboard.press('Escape');
  });

  it('falls back to SQL once the connection is closed', async () => {
    await stores(page, (s, id) => {
      const c = s.connection.getState();
      const activeConfigs = { ...c.activeConfigs };
      delete activeConfigs[id];
      s.connection.setState({ activeIds: c.activeIds.filter((x) => x !== id), activeConfigs });
    }, mongo.id);
    await page.locator('.query-editor [data-mode-id="sql"]').waitFor();
    await setEditorText(page, '');
    assert.equal(await page.locator('.editorPlaceholder').textContent(), 'SELECT * FROM my_table LIMIT 100;');
    const tab = await activeTab(page);
    await stores(page, (s, id) => s.tabs.getState().removeTab(id), tab.id);
  });

  it('left no error on the console but the pings of the pretended connection', () => {
    assert.ok(refused.every((p) => p.includes('ping_connection') && p.includes(mongo.id)), refused.join('\n'));
    assert.equal(problems.filter((p) => p.includes('status of 400')).length, refused.length);
    assert.deepEqual(problems.filter((p) => !p.includes('status of 400')), []);
  });
});
