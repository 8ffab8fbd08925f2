// The data grid on SQLite: what it shows, selection and copy formats, menus,
// column widths over a refresh, the quick filter, the value editor and the
// limits of query tabs.

import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { openPage, startBrowser, startProgram, tempDir } from './harness.mjs';
import { activeTabId, cell, clipboardText, rowByKey, settled, sqliteProfile, storesOf } from './results.mjs';

let program;
let browser;
let configHome;
let dataDir;
let page;
let stores;
let tableTab;
let queryTab;

const menuItem = (label) => page.locator('.grid-menu-item', { hasText: label });
const headerOf = (name) => page.locator('th.grid-th', { has: page.locator('.grid-th-name', { hasText: name }) });

before(async () => {
  configHome = tempDir('config');
  dataDir = tempDir('data');
  program = await startProgram(configHome);
  browser = await startBrowser();
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(program.url).origin });
  ({ page } = await openPage(browser.context, program.url));
  await page.setViewportSize({ width: 1280, height: 900 });
  stores = storesOf(page);
  await stores((s, p) => s.connection.getState().connect(p), sqliteProfile('c1', dataDir));
  await stores(async (s) => {
    const run = (q) => s.commands.execute_query('c1', q, 'main');
    await run('CREATE TABLE things (id INTEGER PRIMARY KEY, label TEXT, data TEXT, n REAL)');
    await run(`INSERT INTO things VALUES (1, 'a' || char(9) || 'b', '{"k":[1,2]}', 1.5), (2, 'line' || char(10) || 'one', NULL, 2),
      (3, 'AB', '', 3), (4, 'xab', 'x', 4), (5, 'plain', 'ab', NULL)`);
    s.tabs.getState().addTab('c1', undefined, 'main');
  });
  queryTab = await activeTabId(page);
  await stores((s) => s.tabs.getState().openTableTab('c1', 'main', 'things'));
  tableTab = await activeTabId(page);
  await settled(page, tableTab);
});

after(async () => {
  await browser?.close();
  await program?.stop();
  rmSync(configHome, { recursive: true, force: true });
  rmSync(dataDir, { recursive: true, force: true });
});

describe('the grid of a table tab', () => {
  it('shows the header with types and the key badge, row numbers and NULL', async () => {
    assert.deepEqual(await page.locator('.grid-th-name').allTextContents(), ['id', 'label', 'data', 'n']);
    assert.equal(await headerOf('id').locator('.pk-badge').textContent(), 'PK');
    assert.equal(await page.locator('.grid-rownum-head').textContent(), '#');
    assert.deepEqual(await page.locator('tbody td[data-rownum]').allTextContents(), ['1', '2', '3', '4', '5']);
    assert.equal(await cell(page, 1, 2).textContent(), 'NULL');
    assert.equal(await page.locator('.count-rows').textContent(), '5 rows');
  });

  it('selects with the mouse and copies the smallest box as TSV', async () => {
    await cell(page, 0, 1).click();
    await cell(page, 1, 2).click({ modifiers: ['Shift'] });
    assert.equal(await page.locator('td.grid-cell.selected').count(), 4);
    await page.keyboard.press('Control+c');
    // A tab and a line end inside a value become blanks; null is an empty field.
    assert.equal(await clipboardText(page), 'a b\t{"k":[1,2]}\r\nline one\t');

    await cell(page, 0, 0).click();
    await cell(page, 2, 2).click({ modifiers: ['Control'] });
    await page.keyboard.press('Control+c');
    assert.equal(await clipboardText(page), '1\t\t\r\n\t\t\r\n\t\t');
  });

  it('moves the focus with the arrow keys within the grid, and Escape clears', async () => {
    await cell(page, 0, 0).click();
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Shift+ArrowDown');
    assert.equal(await page.locator('td.grid-cell.selected').count(), 2);
    assert.equal(await page.locator('td.grid-cell.focus').getAttribute('data-vr'), '1');
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('td.grid-cell.selected').count(), 0);
    await cell(page, 0, 0).click();
    await page.keyboard.press('Control+a');
    assert.equal(await page.locator('td.grid-cell.selected').count(), 20);
  });

  it('copies a cell, a row as TSV and as JSON, and a column through the menus', async () => {
    const copyFrom = async (target, label) => {
      await target.click({ button: 'right' });
      await menuItem(label).click();
      return clipboardText(page);
    };
    assert.equal(await copyFrom(cell(page, 1, 2), 'Copy cell value'), 'NULL');
    assert.equal(await copyFrom(cell(page, 0, 1), 'Copy row as TSV'), '1\ta b\t{"k":[1,2]}\t1.5');
    assert.equal(await copyFrom(cell(page, 1, 1), 'Copy row as JSON'), '{\n  "id": 2,\n  "label": "line\\none",\n  "data": null,\n  "n": 2\n}');
    assert.equal(await copyFrom(headerOf('n'), 'Copy all values'), '1.5\n2\n3\n4\nNULL');
    await cell(page, 0, 0).click({ button: 'right' });
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('.grid-menu').count(), 0);
  });

  it('keeps widths over a refresh; fits, resets, hides and shows columns', async () => {
    const width = (name) => headerOf(name).evaluate((th) => Math.round(th.getBoundingClientRect().width));
    const handle = headerOf('label').locator('.column-resizer');
    const box = await handle.boundingBox();
    await page.mouse.move(box.x + 2, box.y + 5);
    await page.mouse.down();
    await page.mouse.move(box.x + 82, box.y + 5, { steps: 4 });
    await page.mouse.up();
    assert.equal(await width('label'), 230);
    await page.locator('button[title="Refresh (F5)"]').click();
    await settled(page, tableTab);
    assert.equal(await width('label'), 230);

    await headerOf('label').click({ button: 'right' });
    await menuItem('Hide column').click();
    assert.deepEqual(await page.locator('.grid-th-name').allTextContents(), ['id', 'data', 'n']);
    await headerOf('id').click({ button: 'right' });
    await menuItem('Show all columns').click();
    assert.equal(await width('label'), 230);
    await headerOf('label').click({ button: 'right' });
    await menuItem('Reset width').click();
    assert.equal(await width('label'), 150);
    await headerOf('id').click({ button: 'right' });
    await menuItem('Fit to content').click();
    // The header estimate wins: (2 + 7 + 5 + 3) characters of 7.44 px and 28 px.
    assert.equal(await width('id'), 154);
  });

  it('the quick filter hides rows and keeps their result numbers', async () => {
    await page.locator('.quick-filter-input').fill('ab');
    assert.deepEqual(await page.locator('tbody td[data-rownum]').allTextContents(), ['3', '4', '5']);
    assert.equal(await page.locator('.count-rows').textContent(), '5 rows');
    await page.locator('.quick-filter-clear').click();
    assert.equal(await page.locator('tbody td[data-rownum]').count(), 5);
  });

  it('the value editor shows JSON indented, saves with Ctrl+Enter as a pending edit, and marks NULL', async () => {
    await cell(page, 0, 2).click({ button: 'right' });
    await menuItem('Open in editor').click();
    const area = page.locator('.value-editor-text');
    assert.equal(await area.inputValue(), '{\n  "k": [\n    1,\n    2\n  ]\n}');
    assert.equal(await page.locator('.value-editor-save').isDisabled(), false);
    assert.equal(await page.locator('.value-editor-type').textContent(), 'TEXT');
    assert.equal(await page.locator('.value-editor-table').textContent(), '· main.things');
    await area.press('Control+Enter');
    assert.equal(await page.locator('.value-editor').count(), 0);
    assert.match(await cell(page, 0, 2).getAttribute('title'), /^Edited: \{\n {2}"k"/);

    await cell(page, 1, 2).click({ button: 'right' });
    await menuItem('Open in editor').click();
    assert.equal(await page.locator('.value-editor-null').textContent(), 'NULL');
    assert.equal(await page.locator('.value-editor-save').isDisabled(), true);
    assert.equal(await page.locator('.value-editor-counts').textContent(), '0 chars');
    await area.fill('two\nlines');
    assert.equal(await page.locator('.value-editor-counts').textContent(), '9 chars · 2 lines');
    await page.locator('.value-editor-cancel').click();
    await page.locator('.pending-bar button', { hasText: 'Discard' }).click();
  });

  it('the bulk editor and SET NULL write pending edits only into cells that are not keys', async () => {
    await cell(page, 0, 0).click();
    await cell(page, 1, 1).click({ modifiers: ['Shift'] });
    await cell(page, 1, 1).click({ button: 'right' });
    await menuItem('Edit 2 cells in modal').click();
    assert.equal(await page.locator('.value-editor-title').textContent(), 'Bulk edit (2 células)');
    await page.locator('.value-editor-text').fill('same');
    await page.locator('.value-editor-save').click();
    assert.equal(await page.locator('.pending-edits').textContent(), '2 edits');
    await cell(page, 2, 3).click();
    await cell(page, 2, 3).click({ button: 'right' });
    await menuItem('SET NULL').click();
    assert.equal(await page.locator('.pending-edits').textContent(), '3 edits');
    // The edit's own text, the empty one, dimmed as an edit that writes NULL.
    assert.equal(await cell(page, 2, 3).textContent(), '');
    assert.match(await cell(page, 2, 3).getAttribute('class'), /\bdim\b/);
    // "Set value" asks in the page for every selected cell but the key.
    await cell(page, 0, 0).click();
    await cell(page, 1, 1).click({ modifiers: ['Shift'] });
    await cell(page, 1, 1).click({ button: 'right' });
    await menuItem('Set value (2)').click();
    const question = page.locator('[role="dialog"].text-prompt');
    assert.equal(await question.locator('.text-prompt-message').evaluate((l) => l.firstChild.textContent), 'Set value for 2 cells:');
    assert.equal(await question.locator('input').inputValue(), '');
    await question.locator('input').fill('both');
    await question.getByRole('button', { name: 'OK' }).click();
    await question.waitFor({ state: 'detached' });
    assert.equal(await cell(page, 0, 1).textContent(), 'both');
    assert.equal(await cell(page, 1, 1).textContent(), 'both');
    await page.locator('.pending-bar button', { hasText: 'Discard' }).click();
  });

  it('font size steps stop at 10 and 16 px', async () => {
    const minus = page.locator('.font-size-button', { hasText: 'A−' });
    const plus = page.locator('.font-size-button', { hasText: 'A+' });
    while (!(await minus.isDisabled())) await minus.click();
    assert.equal(await page.locator('.font-size-value').textContent(), '10');
    assert.equal(await minus.getAttribute('title'), 'Decrease font size (10px)');
    while (!(await plus.isDisabled())) await plus.click();
    assert.equal(await page.locator('.font-size-value').textContent(), '16');
    for (let i = 0; i < 4; i++) await minus.click();
  });
});

describe('a table without a primary key', () => {
  it('takes new rows but offers no ticks, deletes or edits; the toolbar Insert opens a row on an empty page', async () => {
    await stores((s) => s.commands.execute_query('c1', 'CREATE TABLE loose (a TEXT, b TEXT)', 'main'));
    await stores((s) => s.tabs.getState().openTableTab('c1', 'main', 'loose'));
    const id = await activeTabId(page);
    await settled(page, id);
    assert.match(await page.locator('.grid-message').textContent(), /^No results\./);
    assert.equal(await page.locator('.add-row').count(), 0);
    await page.locator('button[title="Insert new row (Ctrl+I)"]').click();
    assert.equal(await page.locator('tr.new-row').count(), 1);
    await page.locator('.pending-bar button', { hasText: 'Discard' }).click();
    // An empty SQLite page comes without columns; a page with a row names them.
    await stores((s) => s.commands.execute_query('c1', "INSERT INTO loose VALUES ('first', NULL)", 'main'));
    await stores((s, tab) => s.tabs.getState().refreshTableTab(tab), id);
    await settled(page, id);
    await page.locator('.add-row').click();
    assert.equal(await page.locator('.grid-checkbox').count(), 0);
    await page.locator('tr.new-row td.grid-cell').nth(0).click();
    await page.locator('input.cell-input').fill('x');
    await page.locator('input.cell-input').press('Enter');
    await page.locator('.pending-apply').click();
    await page.waitForFunction(() => !document.querySelector('.pending-bar'));
    await settled(page, id);
    assert.deepEqual(await page.locator('tbody td[data-col-idx="0"]').allTextContents(), ['first', 'x']);
    assert.equal(await page.locator('button.grid-delete').count(), 0);
    await cell(page, 0, 1).dblclick();
    assert.equal(await page.locator('input.cell-input').count(), 0);
    await cell(page, 0, 1).click({ button: 'right' });
    assert.equal(await menuItem('SET NULL').count(), 0);
    await menuItem('Open in editor').click();
    assert.equal(await page.locator('.value-editor-readonly').count(), 1);
    await page.locator('.value-editor-cancel').click();
  });
});

describe('the grid of a query tab', () => {
  const runInQueryTab = async (sql) => {
    await stores((s, [id, q]) => {
      s.tabs.getState().setActiveTab(id);
      return s.tabs.getState().executeQueryWithText(id, q);
    }, [queryTab, sql]);
    await settled(page, queryTab);
  };

  it('shows the success line of a statement and "No results." of an empty answer', async () => {
    await runInQueryTab('UPDATE things SET n = n WHERE id < 4');
    assert.equal(await page.locator('.success-text').textContent(), 'Query executed successfully.');
    assert.match(await page.locator('.grid-message').textContent(), /3 row\(s\) affected/);
    await runInQueryTab('SELECT * FROM things WHERE id < 0');
    assert.match(await page.locator('.grid-message').textContent(), /^No results\./);
    assert.equal(await page.locator('th.grid-th').count(), 0);
  });

  it('offers no check boxes, deletes, key-less edits or inline editing', async () => {
    await runInQueryTab('SELECT id, label, NULL AS "" FROM things');
    assert.equal(await page.locator('.grid-checkbox').count(), 0);
    assert.equal(await page.locator('button.grid-delete').count(), 0);
    assert.equal(await page.locator('.add-row').count(), 0);
    assert.equal(await page.locator('.grid-th-unnamed').textContent(), '(sem nome)');
    await cell(page, 0, 1).dblclick();
    assert.equal(await page.locator('input.cell-input').count(), 0);
    await cell(page, 0, 1).click({ button: 'right' });
    assert.equal(await menuItem('SET NULL').count(), 0);
    assert.equal(await menuItem('Delete row').count(), 0);
    await menuItem('Open in editor').click();
    assert.equal(await page.locator('.value-editor-readonly').textContent(), 'read-only');
    assert.equal(await page.locator('.value-editor-hint').textContent(), 'Sem chave primária — somente leitura');
    await page.locator('.value-editor-cancel').click();
  });

  it('switches between table and document view', async () => {
    await page.locator('button[title="Document view"]').click();
    assert.equal(await page.locator('.doc-card').count(), 5);
    await page.locator('button[title="Table view"]').click();
    assert.equal(await page.locator('.doc-card').count(), 0);
    assert.equal(await page.locator('th.grid-th').count(), 4);
  });

  it('shows, filters and copies rows of a result of more than a megabyte, kept as their text', async () => {
    await runInQueryTab(`WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000)
      SELECT i, 'row ' || i || ' "é"' AS label, 9223372036854775807 - i AS big FROM n`);
    const held = await stores((s, id) => {
      const rows = s.tabs.getState().tabs.find((t) => t.id === id).result.rows;
      return { array: Array.isArray(rows), length: rows.length, last: rows.at(-1).map(String) };
    }, queryTab);
    assert.deepEqual(held, { array: false, length: 40000, last: ['40000', 'row 40000 "é"', '9223372036854735807'] });
    assert.match(await page.locator('.count-rows').textContent(), /^40\D?000 rows$/);
    await page.locator('.grid-scroll').evaluate((el) => {
      el.scrollTop = el.scrollHeight;
    });
    await page.locator('td[data-rownum]', { hasText: /^40000$/ }).waitFor();
    assert.equal(await rowByKey(page, '40000').locator('td[data-col-idx="2"]').textContent(), '9223372036854735807');
    // The trailing blank leaves out "row 39990" and the others that begin alike.
    await page.locator('.quick-filter-input').fill('row 3999 ');
    assert.deepEqual(await page.locator('tbody td[data-rownum]').allTextContents(), ['3999']);
    await cell(page, 0, 1).click();
    await page.keyboard.press('Control+c');
    assert.equal(await clipboardText(page), 'row 3999 "é"');
    await page.locator('.quick-filter-clear').click();
  });

  it('draws rows of long texts from their starts, and filters and copies the whole texts', async () => {
    // 12 rows of 120,000 characters, 3.6 MB: kept as the answer's text.
    await runInQueryTab(`WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12)
      SELECT i, i || ':' || replace(hex(zeroblob(60000)), '00', 'é✓') || 'END' || i AS body FROM n`);
    const whole = (i) => `${i}:${'é✓'.repeat(60000)}END${i}`;
    const held = await stores((s, id) => {
      const rows = s.tabs.getState().tabs.find((t) => t.id === id).result.rows;
      return { array: Array.isArray(rows), length: rows.length };
    }, queryTab);
    assert.deepEqual(held, { array: false, length: 12 });
    const first = cell(page, 0, 1);
    assert.equal(await first.textContent(), `${whole(1).slice(0, 500)}…`);
    assert.equal(await first.getAttribute('title'), `${whole(1).slice(0, 500)}…`);
    // The filter reads past what is drawn.
    await page.locator('.quick-filter-input').fill('end7');
    assert.deepEqual(await page.locator('tbody td[data-rownum]').allTextContents(), ['7']);
    await cell(page, 0, 1).click();
    await page.keyboard.press('Control+c');
    assert.equal(await clipboardText(page), whole(7));
    await page.locator('.quick-filter-clear').click();
  });
});

describe('a table of large values', () => {
  it('opens a 3 MB value whole in the value editor, takes keystrokes and saves it exactly', async () => {
    await stores(async (s) => {
      const run = (q) => s.commands.execute_query('c1', q, 'main');
      await run('CREATE TABLE big (id INTEGER PRIMARY KEY, body TEXT)');
      await run(`INSERT INTO big VALUES (1, 'Start' || hex(zeroblob(1500000)) || 'End'), (2, 'short')`);
      await s.tabs.getState().openTableTab('c1', 'main', 'big');
    });
    const bigTab = await activeTabId(page);
    await settled(page, bigTab);
    const whole = `Start${'0'.repeat(3_000_000)}End`;
    // A cut text says it is cut, however wide its column.
    assert.equal(await cell(page, 0, 1).textContent(), `${whole.slice(0, 500)}…`);
    assert.equal(await page.locator('.quick-filter-input').count(), 1);
    await page.locator('.quick-filter-input').fill('0END');
    assert.deepEqual(await page.locator('tbody td[data-rownum]').allTextContents(), ['1']);
    await page.locator('.quick-filter-input').fill('0ENDx');
    assert.equal(await page.locator('tbody td[data-rownum]').count(), 0);
    await page.locator('.quick-filter-clear').click();

    await cell(page, 0, 1).click({ button: 'right' });
    await menuItem('Open in editor').click();
    await page.locator('.value-editor-large .view-lines').waitFor();
    assert.equal(await page.locator('.value-editor-counts').textContent(), '3,000,008 chars');
    assert.equal(await page.locator('.value-editor-save').isDisabled(), true);
    // The caret starts at the very start; what is typed lands there.
    await page.keyboard.type('X');
    assert.equal(await page.locator('.value-editor-counts').textContent(), '3,000,009 chars');
    await page.keyboard.press('Control+Enter');
    await page.locator('.value-editor').waitFor({ state: 'detached' });
    const edit = await stores((s, id) => {
      const edits = s.tabs.getState().tabs.find((t) => t.id === id).pendingEdits ?? {};
      return Object.values(edits);
    }, bigTab);
    assert.equal(edit.length, 1);
    assert.equal(edit[0].length, whole.length + 1);
    assert.ok(edit[0] === `X${whole}`, 'the saved text is the value with the keystroke');
    // Escape closes it unchanged.
    await cell(page, 1, 1).click({ button: 'right' });
    await menuItem('Open in editor').click();
    await page.locator('.value-editor-text').press('Escape');
    await page.locator('.value-editor').waitFor({ state: 'detached' });
    await page.locator('.pending-bar button', { hasText: 'Discard' }).click();
  });
});
