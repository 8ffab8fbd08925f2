// Export of results on SQLite: the exact bytes of CSV and JSON written to the
// path the save dialog answers, and the failures shown to the user.

import assert from 'node:assert/strict';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { openPage, startBrowser, startProgram, tempDir } from './harness.mjs';
import { activeTabId, settled, sqliteProfile, storesOf } from './results.mjs';

const dataDir = tempDir('data');

/** A program whose save dialog answers `answer`, with a SQLite table and a query tab run on it. */
async function setup(answer) {
  const configHome = tempDir('config');
  const program = await startProgram(configHome, ['--test-dialog-answer', answer]);
  const browser = await startBrowser();
  const { page } = await openPage(browser.context, program.url);
  await page.setViewportSize({ width: 1280, height: 900 });
  const stores = storesOf(page);
  const profile = sqliteProfile(`c${Math.random().toString(36).slice(2, 6)}`, dataDir);
  await stores((s, p) => s.connection.getState().connect(p), profile);
  const tab = await stores(async (s, id) => {
    await s.commands.execute_query(id, 'CREATE TABLE IF NOT EXISTS t (id INTEGER, name TEXT, note TEXT)', 'main');
    await s.commands.execute_query(id, 'DELETE FROM t', 'main');
    await s.commands.execute_query(
      id,
      "INSERT INTO t VALUES (9223372036854775807, 'Doe, John', 'a\"b'), (2, 'x' || char(13) || 'y', NULL), (3, '', 'l' || char(10) || 'm')",
      'main',
    );
    s.tabs.getState().addTab(id, undefined, 'main');
    const tabId = s.tabs.getState().activeTabId;
    await s.tabs.getState().executeQueryWithText(tabId, 'SELECT id, name, note, id AS id FROM t ORDER BY rowid');
    return tabId;
  }, profile.id);
  await settled(page, tab);
  return {
    page,
    stores,
    async close() {
      await browser.close();
      await program.stop();
      rmSync(configHome, { recursive: true, force: true });
    },
  };
}

async function exportAs(page, label) {
  await page.getByTitle('Export results').click();
  await page.getByRole('menuitem', { name: label }).click();
  await page.waitForFunction(() => !document.querySelector('button[title="Export results"]')?.disabled);
}

after(() => rmSync(dataDir, { recursive: true, force: true }));

describe('export to the chosen path', () => {
  let env;
  const csvPath = join(dataDir, 'out.csv');
  before(async () => {
    env = await setup(csvPath);
  });
  after(async () => env?.close());

  it('writes the CSV bytes of the held result', async () => {
    await exportAs(env.page, 'Export as CSV');
    assert.equal(
      readFileSync(csvPath, 'utf8'),
      'id,name,note,id\r\n9223372036854775807,"Doe, John","a""b",9223372036854775807\r\n2,"x\ry",,2\r\n3,,"l\nm",3',
    );
    assert.equal(await env.page.locator('.export-error').count(), 0);
  });

  it('writes the JSON bytes to a .json answer as well (the extension is the path\'s)', async () => {
    // The dialog answers the same path; write_file accepts it, and the text is JSON.
    await exportAs(env.page, 'Export as JSON');
    assert.equal(
      readFileSync(csvPath, 'utf8'),
      '[\n  {\n    "id": 9223372036854775807,\n    "name": "Doe, John",\n    "note": "a\\"b"\n  },\n' +
        '  {\n    "id": 2,\n    "name": "x\\ry",\n    "note": null\n  },\n' +
        '  {\n    "id": 3,\n    "name": "",\n    "note": "l\\nm"\n  }\n]',
    );
  });
});

describe('export of a result of more than a megabyte', () => {
  let env;
  const csvPath = join(dataDir, 'large.csv');
  before(async () => {
    env = await setup(csvPath);
  });
  after(async () => env?.close());

  it('writes the CSV bytes of rows the page kept as their text', async () => {
    const n = 30000;
    const held = await env.stores(async (s, count) => {
      const tabId = s.tabs.getState().activeTabId;
      await s.tabs.getState().executeQueryWithText(
        tabId,
        `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${count})
         SELECT i, 'r' || i || ', "q"' AS s, CASE WHEN i % 3 = 0 THEN NULL ELSE 'é' || char(10) || i END AS u,
                9223372036854775807 - i AS big FROM n`,
      );
      const rows = s.tabs.getState().tabs.find((t) => t.id === tabId).result.rows;
      return { array: Array.isArray(rows), length: rows.length };
    }, n);
    assert.deepEqual(held, { array: false, length: n });
    await exportAs(env.page, 'Export as CSV');
    const lines = ['i,s,u,big'];
    for (let i = 1; i <= n; i++) {
      lines.push(`${i},"r${i}, ""q""",${i % 3 === 0 ? '' : `"é\n${i}"`},${9223372036854775807n - BigInt(i)}`);
    }
    assert.equal(readFileSync(csvPath, 'utf8'), lines.join('\r\n'));
  });
});

describe('a refused export', () => {
  let env;
  const badPath = join(dataDir, 'out.xlsx');
  before(async () => {
    env = await setup(badPath);
  });
  after(async () => env?.close());

  it('writes nothing and shows the refusal', async () => {
    await exportAs(env.page, 'Export as CSV');
    assert.equal(existsSync(badPath), false);
    const text = await env.page.locator('.export-error').textContent();
    assert.match(text, /^Export failed: Invalid input: /);
  });
});
