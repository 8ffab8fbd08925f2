// The filter bar and the pager against SQLite, PostgreSQL and MariaDB: every
// operator, AND and OR, "contains" finding containment, and paging with filters.

import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { openPage, startBrowser, startProgram, tempDir } from './harness.mjs';
import {
  activeTabId,
  hasMariadb,
  hasPostgres,
  mariadbProfile,
  postgresProfile,
  settled,
  sqliteProfile,
  storesOf,
  suffix,
} from './results.mjs';

let program;
let browser;
let configHome;
let dataDir;
let page;
let stores;

before(async () => {
  configHome = tempDir('config');
  dataDir = tempDir('data');
  program = await startProgram(configHome);
  browser = await startBrowser();
  ({ page } = await openPage(browser.context, program.url));
  await page.setViewportSize({ width: 1280, height: 900 });
  stores = storesOf(page);
});

after(async () => {
  await browser?.close();
  await program?.stop();
  rmSync(configHome, { recursive: true, force: true });
  rmSync(dataDir, { recursive: true, force: true });
});

const sfx = suffix();

const KINDS = [
  { name: 'SQLite', skip: false, profile: () => sqliteProfile('lite', dataDir), database: 'main', prepare: [], cleanup: [] },
  {
    name: 'PostgreSQL',
    skip: !hasPostgres() && 'no PostgreSQL test server (QDB_PG_HOST)',
    profile: () => postgresProfile('pg'),
    database: 'public',
    prepare: [],
    cleanup: [`DROP TABLE IF EXISTS public.fruit_${sfx}`, `DROP TABLE IF EXISTS public.many_${sfx}`],
  },
  {
    name: 'MariaDB',
    skip: !hasMariadb() && 'no MariaDB test server (QDB_MYSQL_HOST)',
    profile: () => mariadbProfile('maria'),
    database: `qdb_filter_${sfx}`,
    prepare: [`CREATE DATABASE qdb_filter_${sfx}`],
    cleanup: [`DROP DATABASE IF EXISTS qdb_filter_${sfx}`],
  },
];

// [name, conditions as [logic, column, operator label, value], ids expected]
const CASES = [
  ['equals', [['AND', 'name', 'equals', 'apple']], [1]],
  ['not equals leaves nulls out', [['AND', 'score', 'not equals', '20']], [1, 4, 5]],
  ['greater than', [['AND', 'score', 'greater than', '20']], [4, 5]],
  ['greater or eq', [['AND', 'score', 'greater or eq', '20']], [2, 4, 5]],
  ['less than', [['AND', 'score', 'less than', '40']], [1, 2]],
  ['less or eq', [['AND', 'score', 'less or eq', '40']], [1, 2, 4]],
  ['contains finds the text inside values', [['AND', 'name', 'contains', 'apple']], [1, 4]],
  ['contains keeps a pattern of its own', [['AND', 'name', 'contains', 'b%']], [2]],
  ['not contains', [['AND', 'name', 'not contains', 'apple']], [2, 3, 5]],
  ['is null', [['AND', 'score', 'is null', '']], [3]],
  ['is not null', [['AND', 'score', 'is not null', '']], [1, 2, 4, 5]],
  ['AND', [['AND', 'name', 'contains', 'apple'], ['AND', 'score', 'greater than', '20']], [4]],
  ['OR', [['AND', 'name', 'equals', 'banana'], ['OR', 'score', 'greater or eq', '50']], [2, 5]],
];

for (const kind of KINDS) {
  describe(`filters and pager: ${kind.name}`, { skip: kind.skip }, () => {
    const profile = kind.profile();
    const c = profile.id;
    const db = kind.database;
    const run = (sql) => stores((s, [id, d, q]) => s.commands.execute_query(id, q, d), [c, db, sql]);
    let tabId;

    const openTable = async (table) => {
      await stores((s, [id, d, t]) => s.tabs.getState().openTableTab(id, d, t), [c, db, table]);
      tabId = await activeTabId(page);
      await settled(page, tabId);
    };
    const shownIds = async () =>
      (await page.locator('tbody td[data-col-idx="0"]').allTextContents()).map(Number).sort((a, b) => a - b);
    const filterRow = (i) => page.locator('.filter-row').nth(i);
    const applyFilters = async () => {
      await page.locator('.filter-apply').click();
      await settled(page, tabId);
    };

    before(async () => {
      await stores((s, p) => s.connection.getState().connect(p), profile);
      for (const sql of kind.prepare) await stores((s, [id, q]) => s.commands.execute_query(id, q, null), [c, sql]);
      await run(`CREATE TABLE fruit_${sfx} (id INT PRIMARY KEY, name VARCHAR(20), score INT)`);
      await run(
        `INSERT INTO fruit_${sfx} VALUES (1, 'apple', 10), (2, 'banana', 20), (3, 'cherry', NULL), (4, 'apple pie', 40), (5, 'grape', 50)`,
      );
      await run(`CREATE TABLE many_${sfx} (id INT PRIMARY KEY, label VARCHAR(20))`);
      const values = Array.from({ length: 250 }, (_, i) => `(${i + 1}, 'row ${i + 1}')`);
      await run(`INSERT INTO many_${sfx} VALUES ${values.join(', ')}`);
      await stores((s, id) => s.tabs.getState().addTab(id, undefined, ''), c);
    });

    after(async () => {
      for (const sql of kind.cleanup) await stores((s, [id, q]) => s.commands.execute_query(id, q, null), [c, sql]).catch(() => {});
      await stores((s, id) => s.connection.getState().disconnect(id), c);
    });

    it('opens the bar with one row of the first column, "equals" and no value', async () => {
      await openTable(`fruit_${sfx}`);
      await page.locator('button[title="Filter rows"]').click();
      assert.equal(await page.locator('.filter-row').count(), 1);
      assert.equal(await filterRow(0).locator('.filter-where').textContent(), 'WHERE');
      assert.equal(await filterRow(0).locator('select.filter-column').inputValue(), 'id');
      assert.equal(await filterRow(0).locator('select.filter-operator').inputValue(), 'eq');
      assert.equal(await filterRow(0).locator('input.filter-value').inputValue(), '');
      assert.equal(await page.locator('.filter-bar-count').textContent(), '1 condition');
    });

    for (const [name, conditions, expected] of CASES) {
      it(`finds rows with ${name}`, async () => {
        while ((await page.locator('.filter-row').count()) < conditions.length) await page.locator('.filter-add').click();
        while ((await page.locator('.filter-row').count()) > conditions.length) {
          await filterRow(conditions.length).hover();
          await filterRow(conditions.length).locator('.filter-remove').click();
        }
        for (const [i, [logic, column, operator, value]] of conditions.entries()) {
          const row = filterRow(i);
          if (i > 0 && (await row.locator('.filter-logic').textContent()) !== logic) await row.locator('.filter-logic').click();
          await row.locator('select.filter-column').selectOption(column);
          await row.locator('select.filter-operator').selectOption({ label: operator });
          if (value === '') assert.equal(await row.locator('.filter-no-value').textContent(), 'no value required');
          else await row.locator('input.filter-value').fill(value);
        }
        await applyFilters();
        if ((await page.locator('.results-error').count()) > 0) assert.fail(await page.locator('.results-error').textContent());
        assert.deepEqual(await shownIds(), expected);
        assert.equal(await page.locator('.filter-badge').textContent(), String(conditions.length));
      });
    }

    it('removing the last row clears the filters and reads the page unfiltered', async () => {
      while ((await page.locator('.filter-row').count()) > 0) {
        await filterRow(0).hover();
        await filterRow(0).locator('.filter-remove').click();
      }
      await settled(page, tabId);
      assert.equal(await page.locator('.filter-badge').count(), 0);
      assert.deepEqual(await shownIds(), [1, 2, 3, 4, 5]);
      assert.equal(await page.locator('.filter-apply').isDisabled(), true);
    });

    it('pages by 100 rows, and applying on the third page reads the third page of the filtered rows', async () => {
      await openTable(`many_${sfx}`);
      const prev = page.locator('button[title="Previous page"]');
      const next = page.locator('button[title="Next page"]');
      const pageNumber = () => page.locator('.pager-page').textContent();
      assert.equal(await prev.isDisabled(), true);
      assert.equal(await page.locator('.count-rows').textContent(), '100 rows');
      await next.click();
      await settled(page, tabId);
      await next.click();
      await settled(page, tabId);
      assert.equal(await pageNumber(), '3');
      assert.equal(await page.locator('.count-rows').textContent(), '50 rows');
      assert.equal(await next.isDisabled(), true);

      await page.locator('button[title="Filter rows"]').click();
      await filterRow(0).locator('select.filter-operator').selectOption({ label: 'greater than' });
      await filterRow(0).locator('input.filter-value').fill('100');
      await filterRow(0).locator('input.filter-value').press('Enter');
      await settled(page, tabId);
      assert.equal(await pageNumber(), '3');
      assert.equal(await page.locator('.grid-message').textContent(), `No results.${await page.locator('.grid-message-dim').textContent()}`);
      assert.equal(await next.isDisabled(), true);
      await prev.click();
      await settled(page, tabId);
      assert.equal(await pageNumber(), '2');
      assert.equal(await page.locator('.count-rows').textContent(), '50 rows');
      const ids = await shownIds();
      assert.equal(ids[0], 201);
    });
  });
}

// A table tab whose first page fails holds no result: the error shows with no
// toolbar above it (there is nothing to filter or export), and a query tab
// reads what the page could not.
const refusedFirstPage = async (connectionId, database, table) => {
  await stores((s, [id, d, t]) => s.tabs.getState().openTableTab(id, d, t), [connectionId, database, table]);
  const tabId = await activeTabId(page);
  await settled(page, tabId);
  const tab = await stores((s, id) => s.tabs.getState().tabs.find((t) => t.id === id), tabId);
  assert.equal(tab.result, null);
  assert.equal(await page.locator('.results-toolbar').count(), 0);
  assert.equal(await page.locator('button[title="Filter rows"]').count(), 0);
  return (await page.locator('.results-error').textContent()) ?? '';
};

const runInQueryTab = async (connectionId, database, query) => {
  const tabId = await stores((s, [id, d, q]) => {
    s.tabs.getState().addTab(id, 'follow-up', d);
    const tabs = s.tabs.getState();
    const added = tabs.activeTabId;
    tabs.updateQuery(added, q);
    void tabs.executeQuery(added);
    return added;
  }, [connectionId, database, query]);
  await settled(page, tabId);
  return stores((s, id) => {
    const tab = s.tabs.getState().tabs.find((t) => t.id === id);
    return { error: tab.error, rows: tab.result?.rows ?? null };
  }, tabId);
};

describe('a table whose first page fails: PostgreSQL', { skip: !hasPostgres() && 'no PostgreSQL test server (QDB_PG_HOST)' }, () => {
  const profile = postgresProfile('pg-failing');
  const c = profile.id;
  const view = `failing_${sfx}`;
  const run = (sql) => stores((s, [id, q]) => s.commands.execute_query(id, q, 'public'), [c, sql]);

  before(async () => {
    await stores((s, p) => s.connection.getState().connect(p), profile);
    await run(`CREATE TABLE base_${sfx} (id INT PRIMARY KEY)`);
    await run(`INSERT INTO base_${sfx} VALUES (1), (2), (3), (4), (5)`);
    await run(`CREATE VIEW ${view} AS SELECT id, 100 / (id - 3) AS q FROM base_${sfx}`);
  });

  after(async () => {
    await run(`DROP VIEW IF EXISTS ${view}`).catch(() => {});
    await run(`DROP TABLE IF EXISTS base_${sfx}`).catch(() => {});
    await stores((s, id) => s.connection.getState().disconnect(id), c);
  });

  it('shows the error alone, and a query tab reads the rows that do not fail', async () => {
    assert.match(await refusedFirstPage(c, 'public', view), /division by zero/);
    const read = await runInQueryTab(c, 'public', `SELECT id FROM ${view} WHERE id <> 3 ORDER BY id`);
    assert.equal(read.error, null);
    assert.deepEqual(read.rows.map(([id]) => Number(id)), [1, 2, 4, 5]);
  });
});

// A Redis page past the page limit: 48,000,000 bytes stored, most of them NUL,
// which the answer's JSON text writes as six bytes each. The refusal's advice,
// a query tab that reads fewer values, reads the key.
describe('a first page past the page limit: Redis', { skip: !process.env.QDB_REDIS_HOST && 'no Redis test server (QDB_REDIS_HOST)' }, () => {
  const profile = {
    id: 'redis-limit', name: 'redis limit', driver: 'redis', host: process.env.QDB_REDIS_HOST,
    port: Number(process.env.QDB_REDIS_PORT), username: '', password: '', database: '0',
  };
  const c = profile.id;
  const token = `${sfx}-${Date.now()}`;
  const redis = (command, database) => stores((s, [id, q, d]) => s.commands.execute_query(id, q, d), [c, command, database]);
  let db;

  before(async () => {
    await stores((s, p) => s.connection.getState().connect(p), profile);
    // A logical database of its own, claimed as the back end's tests claim theirs.
    for (let n = 1; n < 100 && !db; n++) {
      const claimed = await redis(`SET qdb-test-db:${n} ${token} NX EX 600`, '0');
      if (JSON.stringify(claimed.rows) === '[["OK"]]') db = String(n);
    }
    assert.ok(db, 'no free logical database');
    await redis('FLUSHDB', db);
    await redis('SETRANGE large 47999999 x', db);
  });

  after(async () => {
    if (db) {
      await redis('FLUSHDB', db).catch(() => {});
      await redis(`DEL qdb-test-db:${db}`, '0').catch(() => {});
    }
    await stores((s, id) => s.connection.getState().disconnect(id), c);
  });

  it('shows the refusal alone, and a query tab reads fewer values of the key', async () => {
    // The tab shows no filter bar, so the refusal names none.
    assert.equal(
      await refusedFirstPage(c, db, 'string'),
      'Database error: The page holds more than 256 MiB of values as the answer writes them (JSON text, where a NUL ' +
        'byte takes 6 bytes); read fewer values from a query tab',
    );
    const length = await runInQueryTab(c, db, 'STRLEN large');
    assert.equal(length.error, null);
    assert.equal(Number(length.rows.flat()[0]), 48_000_000);
    const tail = await runInQueryTab(c, db, 'GETRANGE large -1 -1');
    assert.deepEqual(tail, { error: null, rows: [['x']] });
    assert.equal(await page.locator('td[data-vr="0"][data-col-idx="0"]').textContent(), 'x');
  });
});
