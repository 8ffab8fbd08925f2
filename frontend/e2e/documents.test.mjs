// The document view and the schema-less and key-value kinds, against hand-built
// rows: the page's calls for the fake MongoDB, DynamoDB and Redis connections are
// answered by the test itself, which records what the page sends.

import assert from 'node:assert/strict';
import { mkdirSync, rmSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, beforeEach, describe, it } from 'node:test';
import { openPage, startBrowser, startProgram, tempDir } from './harness.mjs';
import { activeTabId, cell, clipboardText, editCell, settled, storesOf } from './results.mjs';

const ARTIFACTS = resolve(dirname(fileURLToPath(import.meta.url)), '../../build/artifacts');

const OID_A = '65a1f0c0ffee000000000001';
const OID_B = '65a1f0c0ffee000000000002';
const col = (name, dataType, isPrimaryKey = false) => ({ name, dataType, isNullable: true, isPrimaryKey });
const absent = { $undefined: true };
const tags = Array.from({ length: 120 }, (_, i) => i);
const bio = 'b'.repeat(300);

const TABLES = {
  'mongo1/app/people': {
    columns: [col('_id', 'ObjectId', true), col('name', 'String'), col('age', 'Int32'), col('tags', 'Array'), col('bio', 'String'), col('born', 'Date')],
    rows: [
      [{ $oid: OID_A }, 'Ada', 36, tags, bio, { $date: '1815-12-10T00:00:00Z' }],
      [{ $oid: OID_B }, 'Bob', absent, [], 'short', { $date: 'not a date' }],
      [7, 'Cy', { $numberLong: '5' }, absent, absent, absent],
    ],
  },
  'dyn1/us-east-1/items': {
    columns: [col('pk', 'S', true), col('n', 'N'), col('flag', 'BOOL'), col('s', 'S')],
    rows: [['a', 5, true, 'x']],
  },
  'mongo1/app/odd': {
    columns: [col('_id', 'Int64', true), col('b', 'String'), col('2023', 'Int64'), col('__proto__', 'Document')],
    rows: [[1, 'x', 5, { p: true }]],
  },
  'dyn1/us-east-1/moving': {
    columns: [col('pk', 'S', true), col('s', 'S'), col('m', 'M')],
    rows: [['a', 'first', { k: 1 }], ['b', 'second', [1, 2]]],
  },
  'redis1/0/string': {
    columns: [col('key', 'String', true), col('value', 'String'), col('ttl', 'Integer')],
    rows: [['greeting', 'hello', -1]],
  },
};

const PROFILES = [
  ['mongo1', 'mongodb', 'app'],
  ['dyn1', 'dynamodb', 'us-east-1'],
  ['redis1', 'redis', '0'],
].map(([id, driver, database]) => ({ id, name: id, driver, host: 'localhost', port: 1, username: '', password: '', database }));

let program;
let browser;
let configHome;
let page;
let stores;
/** The recorded writes: [command, argument object]. */
let sent = [];
/** Answers to give instead of null, by command, once each. */
let failures = {};

const result = (t) => JSON.stringify({ columns: t.columns, rows: t.rows, affectedRows: 0, executionTimeMs: 2 });

before(async () => {
  configHome = tempDir('config');
  program = await startProgram(configHome);
  browser = await startBrowser();
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(program.url).origin });
  ({ page } = await openPage(browser.context, program.url));
  await page.setViewportSize({ width: 1280, height: 900 });
  stores = storesOf(page);
  await page.route('**/ipc/*', async (route) => {
    const command = decodeURIComponent(new URL(route.request().url()).pathname.split('/').pop());
    const args = JSON.parse(route.request().postData() ?? '{}');
    const fake = (args.connectionId ?? args.config?.id ?? '').match(/^(mongo1|dyn1|redis1)$/);
    if (!fake) return route.continue();
    const answer = (status, body) => route.fulfill({ status, contentType: 'application/json', body });
    if (command === 'connect') return answer(200, JSON.stringify(args.config.id));
    if (command === 'get_rows') {
      const table = TABLES[`${args.connectionId}/${args.database}/${args.table}`];
      return table ? answer(200, result(table)) : answer(500, JSON.stringify('Database error: no such table'));
    }
    sent.push([command, args, route.request().postData()]);
    const failure = failures[command];
    if (failure) {
      delete failures[command];
      return answer(500, JSON.stringify(failure));
    }
    return answer(200, 'null');
  });
  for (const profile of PROFILES) await stores((s, p) => s.connection.getState().connect(p), profile);
});

after(async () => {
  await browser?.close();
  await program?.stop();
  rmSync(configHome, { recursive: true, force: true });
});

beforeEach(() => {
  sent = [];
  failures = {};
});

const open = async (connectionId, database, table) => {
  await stores((s, a) => s.tabs.getState().openTableTab(...a), [connectionId, database, table]);
  const id = await activeTabId(page);
  await settled(page, id);
  return id;
};
const card = (i) => page.locator('.doc-card').nth(i);
const writes = (command) => sent.filter(([c]) => c === command).map(([, a]) => a);
/** The writes of `command`, once the first of them has reached the routes (the page sends it after its editor closed). */
const written = async (command) => {
  const limit = Date.now() + 10_000;
  while (writes(command).length === 0 && Date.now() < limit) await new Promise((r) => setTimeout(r, 20));
  return writes(command);
};

describe('the document view of a MongoDB collection', () => {
  let tabId;

  it('opens in document view: cards, identifier chips, shell notation and absent fields left out', async () => {
    tabId = await open('mongo1', 'app', 'people');
    assert.equal(await page.locator('.doc-card').count(), 3);
    assert.match(await page.locator('.doc-list-bar').textContent(), /3 documents/);
    assert.equal(await card(0).locator('.doc-id-text').textContent(), OID_A);
    assert.equal(await card(0).locator('.doc-card-fields').textContent(), '6 fields');
    assert.equal(await card(1).locator('.doc-card-fields').textContent(), '5 fields');
    assert.equal(await card(2).locator('.doc-id-text').textContent(), '7');
    assert.equal(await card(0).locator('.doc-oid').textContent(), `ObjectId("${OID_A}")`);
    assert.match(await card(0).locator('.doc-date').getAttribute('title'), /^Date · /);
    assert.equal(await card(1).locator('.doc-date').getAttribute('title'), 'Date');
    assert.equal(await card(1).locator('.doc-key', { hasText: '"age"' }).count(), 0);
    // A $numberLong object is an ordinary one-field document.
    assert.equal(await card(2).locator('button[title="Document · 1 field"]').count(), 1);
    // The long array closed, so that every card shows on the picture.
    await card(0).locator('button[title="Array · 120 items"]').click();
    assert.equal(await card(0).locator('.doc-dim', { hasText: '[120]' }).count(), 1);
    mkdirSync(ARTIFACTS, { recursive: true });
    await page.screenshot({ path: join(ARTIFACTS, 'document-view.png') });
    await card(0).locator('button[title="Array · 120 items"]').click();
  });

  it('shows 50 items of a long array and 280 characters of a long string, and more on request', async () => {
    assert.equal(await card(0).locator('.doc-more', { hasText: 'show more · 70 remaining' }).count(), 1);
    assert.equal(await card(0).locator('.doc-more', { hasText: '+20 chars' }).count(), 1);
    await card(0).locator('.doc-more', { hasText: 'show more' }).click();
    assert.equal(await card(0).locator('.doc-index').count(), 120);
    await card(0).locator('.doc-more', { hasText: '+20 chars' }).click();
    assert.equal(await card(0).locator('.doc-more', { hasText: 'show less' }).count(), 1);
  });

  it('filters on the identifier text and marks the matches', async () => {
    await page.locator('.quick-filter-input').fill('oid');
    assert.equal(await page.locator('.doc-card').count(), 2);
    assert.match(await page.locator('.doc-list-bar').textContent(), /2 documents · filtered from 3/);
    await page.locator('.quick-filter-input').fill('zzz');
    assert.equal(await page.locator('.doc-no-match').textContent(), 'No documents match the filter.3 documents hidden');
    await page.locator('.quick-filter-input').fill('');
  });

  it('collapses every document and expands every field', async () => {
    await page.locator('button[title="Collapse all documents"]').click();
    assert.equal(await page.locator('.doc-card-body').count(), 0);
    await page.locator('button[title="Expand all fields"]').click();
    assert.equal(await page.locator('.doc-card-body').count(), 3);
    assert.equal(await card(2).locator('button[title="Document · 1 field"] + .doc-dim').count(), 0);
  });

  it('copies a document without the fields it lacks', async () => {
    await card(1).hover();
    await card(1).locator('button[title="Copy document as JSON"]').click();
    const text = await clipboardText(page);
    assert.equal(JSON.parse(text).name, 'Bob');
    assert.equal(text.includes('"age"'), false);
  });

  it('the document editor refuses a changed _id and stays open until the save succeeds', async () => {
    await card(1).hover();
    await card(1).locator('button[title="Edit document"]').click();
    const area = page.locator('.value-editor-text');
    const original = await area.inputValue();
    assert.equal(JSON.parse(original)._id.$oid, OID_B);
    await area.fill(original.replace(OID_B, OID_A));
    await page.locator('.value-editor-save').click();
    assert.equal(
      await page.locator('.value-editor-error').textContent(),
      'Save failed — the _id field cannot be changed (it identifies which document to replace).',
    );
    assert.equal(writes('replace_document').length, 0);

    failures.replace_document = 'Database error: No document matched the supplied _id';
    await area.fill(original.replace('"Bob"', '"Robert"'));
    await page.locator('.value-editor-save').click();
    await page.waitForSelector('.value-editor-error:has-text("Save failed: Database error")');
    assert.equal(await page.locator('.value-editor').count(), 1);

    await page.locator('.value-editor-save').click();
    await page.waitForFunction(() => !document.querySelector('.value-editor'));
    const [first, second] = writes('replace_document');
    assert.deepEqual(first.id, { _id: { $oid: OID_B } });
    assert.deepEqual(second, {
      connectionId: 'mongo1',
      database: 'app',
      collection: 'people',
      id: { _id: { $oid: OID_B } },
      replacement: { name: 'Robert', tags: [], bio: 'short', born: { $date: 'not a date' } },
    });
    assert.equal(await page.locator('.apply-error').count(), 0);
  });

  it('deletes a document on the second click of its delete button', async () => {
    await card(1).hover();
    await card(1).locator('button[title="Delete document"]').click();
    assert.equal(await card(1).locator('.doc-card-delete.armed').textContent(), 'Confirm');
    assert.equal(writes('delete_row').length, 0);
    await card(1).locator('button[title="Click again to permanently delete"]').click();
    await settled(page, tabId);
    assert.deepEqual(writes('delete_row').map((a) => a.primaryKey), [{ _id: { $oid: OID_B } }]);
  });

  it('inserts a document as written', async () => {
    await page.locator('button[title="Insert a new document into this collection"]').click();
    const area = page.locator('.value-editor-text');
    assert.equal(await area.inputValue(), '{}');
    assert.equal(await page.locator('.value-editor-save').isDisabled(), false);
    await area.fill('{"name": "Dee", "n": 12345678901234567890}');
    await page.locator('.value-editor-save').click();
    const [insert] = await written('insert_row');
    await settled(page, tabId);
    assert.equal(insert.table, 'people');
    assert.equal(insert.data.name, 'Dee');
    // The number goes out with all its digits.
    assert.match(sent.find(([c]) => c === 'insert_row')[2], /"n":12345678901234567890\}/);
  });

  it('in table view shows an absent field as a dash and opens the document editor on a double-click', async () => {
    await page.locator('button[title="Table view"]').click();
    const absentCell = cell(page, 1, 2);
    assert.equal(await absentCell.textContent(), '—');
    assert.equal(await absentCell.getAttribute('title'), 'Field absent in this document');
    await cell(page, 0, 0).dblclick();
    assert.equal(await page.locator('.value-editor-type').textContent(), 'MongoDB Document');
    await page.locator('.value-editor-cancel').click();
  });

  it('keeps a number a number and text text when edited cells are written', async () => {
    const setValue = async (target, text) => {
      await target.click();
      await target.click({ button: 'right' });
      await page.locator('.grid-menu-item', { hasText: 'Set value…' }).click();
      await page.locator('.text-prompt-input').fill(text);
      await page.keyboard.press('Enter');
      await page.locator('.text-prompt').waitFor({ state: 'detached' });
    };
    await setValue(cell(page, 0, 2), '37');
    await setValue(cell(page, 0, 1), '42');
    await page.locator('.pending-apply').click();
    await page.waitForFunction(() => !document.querySelector('.pending-bar'));
    assert.deepEqual(writes('update_row').map((a) => [a.primaryKey, a.data]), [[{ _id: { $oid: OID_A } }, { age: 37, name: '42' }]]);
  });
});

describe('documents whose field names a page object would change', () => {
  it('copies, shows and saves the fields in column order, a name like an index and __proto__ included', async () => {
    const tabId = await open('mongo1', 'app', 'odd');
    await card(0).hover();
    await card(0).locator('button[title="Copy document as JSON"]').click();
    const expected = '{\n  "_id": 1,\n  "b": "x",\n  "2023": 5,\n  "__proto__": {\n    "p": true\n  }\n}';
    assert.equal(await clipboardText(page), expected);

    await card(0).locator('button[title="Edit document"]').click();
    const area = page.locator('.value-editor-text');
    assert.equal(await area.inputValue(), expected);
    await area.fill(expected.replace('"x"', '"y"'));
    await page.locator('.value-editor-save').click();
    await page.waitForFunction(() => !document.querySelector('.value-editor'));
    const body = sent.find(([c]) => c === 'replace_document')[2];
    assert.match(body, /"replacement":\{"b":"y","2023":5,"__proto__":\{\s*"p": true\s*\}\}/);

    await page.locator('button[title="Table view"]').click();
    await cell(page, 0, 1).click({ button: 'right' });
    await page.locator('.grid-menu-item', { hasText: 'Copy row as JSON' }).click();
    assert.equal(await clipboardText(page), expected);
    await settled(page, tabId);
  });
});

describe('editors opened before the page is read again', () => {
  const moving = TABLES['dyn1/us-east-1/moving'];
  const original = moving.rows;
  const reorder = async (tabId) => {
    moving.rows = [original[1], original[0]];
    await stores((s, id) => s.tabs.getState().refreshTableTab(id), tabId);
    await settled(page, tabId);
    assert.equal(await cell(page, 0, 0).textContent(), 'b');
  };
  const apply = async () => {
    await page.locator('.pending-apply').click();
    await page.waitForFunction(() => !document.querySelector('.pending-bar'));
  };

  it('the inline input and the value editor save to the row they were opened on', async () => {
    moving.rows = original;
    const tabId = await open('dyn1', 'us-east-1', 'moving');
    await cell(page, 0, 1).dblclick();
    const input = page.locator('input.cell-input');
    await input.fill('first edited');
    await reorder(tabId);
    // The input follows its row, or gives its text to that row as it closes.
    if ((await input.count()) > 0) await input.press('Enter');
    await apply();
    assert.deepEqual(writes('update_row').map((a) => [a.primaryKey, a.data]), [[{ pk: 'a' }, { s: 'first edited' }]]);

    sent = [];
    moving.rows = original;
    await stores((s, id) => s.tabs.getState().refreshTableTab(id), tabId);
    await settled(page, tabId);
    await cell(page, 0, 1).click({ button: 'right' });
    await page.locator('.grid-menu-item', { hasText: 'Open in editor' }).click();
    await reorder(tabId);
    await page.locator('.value-editor-text').fill('first again');
    await page.locator('.value-editor-save').click();
    await apply();
    assert.deepEqual(writes('update_row').map((a) => [a.primaryKey, a.data]), [[{ pk: 'a' }, { s: 'first again' }]]);
    moving.rows = original;
  });

  it('a map or list cell is sent as the JSON value of its text; a text that is no JSON is refused', async () => {
    moving.rows = original;
    const tabId = await open('dyn1', 'us-east-1', 'moving');
    await stores((s, id) => s.tabs.getState().refreshTableTab(id), tabId);
    await settled(page, tabId);
    await editCell(cell(page, 0, 2), '{"k": 2, "n": [true]}');
    await editCell(cell(page, 1, 2), '[1, 2');
    await page.locator('.pending-apply').click();
    await page.waitForSelector('.apply-error');
    assert.match(await page.locator('.apply-error-text').textContent(), /^Cannot UPDATE: "m" holds an array, and the text typed for it is not valid JSON/);
    assert.equal(writes('update_row').length, 0);
    await editCell(cell(page, 1, 2), '[1, 2, 3]');
    await apply();
    assert.deepEqual(writes('update_row').map((a) => [a.primaryKey, a.data]), [
      [{ pk: 'a' }, { m: { k: 2, n: [true] } }],
      [{ pk: 'b' }, { m: [1, 2, 3] }],
    ]);
  });
});

describe('schema-less and key-value tables', () => {
  it('DynamoDB: edited numbers and booleans keep their type; a new row takes its key from the user', async () => {
    await open('dyn1', 'us-east-1', 'items');
    await editCell(cell(page, 0, 1), '42');
    await editCell(cell(page, 0, 2), 'false');
    await editCell(cell(page, 0, 3), '42');
    await page.locator('.add-row').click();
    const newCell = (c) => page.locator('tr.new-row td.grid-cell').nth(c);
    assert.equal(await newCell(0).textContent(), 'NULL');
    await newCell(0).click();
    await page.locator('input.cell-input').fill('b');
    await page.locator('input.cell-input').press('Enter');
    await newCell(1).click();
    await page.locator('input.cell-input').fill('7');
    await page.locator('input.cell-input').press('Enter');
    await page.locator('.pending-apply').click();
    await page.waitForFunction(() => !document.querySelector('.pending-bar'));
    assert.deepEqual(writes('update_row').map((a) => [a.primaryKey, a.data]), [[{ pk: 'a' }, { n: 42, flag: false, s: '42' }]]);
    // New rows keep typed text as text.
    assert.deepEqual(writes('insert_row').map((a) => a.data), [{ pk: 'b', n: '7' }]);
  });

  it("Redis: a new row's key is typed by the user", async () => {
    await open('redis1', '0', 'string');
    await page.locator('.add-row').click();
    const newCell = (c) => page.locator('tr.new-row td.grid-cell').nth(c);
    await newCell(0).click();
    await page.locator('input.cell-input').fill('k1');
    await page.locator('input.cell-input').press('Enter');
    await newCell(1).click();
    await page.locator('input.cell-input').fill('v1');
    await page.locator('input.cell-input').press('Enter');
    await page.locator('.pending-apply').click();
    await page.waitForFunction(() => !document.querySelector('.pending-bar'));
    assert.deepEqual(writes('insert_row').map((a) => a.data), [{ key: 'k1', value: 'v1' }]);
  });
});
