// The body of an async function run in the page, in the window and in
// Chromium alike: connects with args.config (and opens its query tab, as the
// connection list does), opens the table tab of
// args.database / args.table and, once its rows are drawn, times what a user
// does on the page: each keystroke of args.typed (default "p-end") into the
// quick filter, a second after it took the focus, and each of the backspaces
// that empty it again, from the input to the next frame drawn after it, with
// the rows each one leaves; then the
// value editor opened from the cell menu on the first row's longest value,
// from the choice to the first frame that draws its dialog and to the next
// frame with the whole value in it, and one
// keystroke typed in it; with args.save the edit is saved and then discarded,
// else the editor is cancelled. Then closes the tab. window.__benchMark(label), when
// the host gives it, records the memory at "before" (the tab not yet open),
// "open" (all done, the tab still open) and "closed" (5 s after closing it).
// Answers the figures as JSON text.
while (!window.__quenfeldbStores) await new Promise((resolve) => setTimeout(resolve, 50));
const { connection, tabs } = window.__quenfeldbStores;
const mark = window.__benchMark ?? (async () => undefined);
const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const until = async (test, what) => {
  const limit = performance.now() + 120_000;
  while (!test()) {
    if (performance.now() > limit) throw new Error(`timed out waiting for ${what}`);
    await frame();
  }
};
await connection.getState().connect(args.config);
// As a connect from the connection list does: a query tab opens, its editor loaded.
tabs.getState().addTab(args.config.id, `Query - ${args.config.name}`, args.config.database);
await until(() => document.querySelector('.query-editor .monaco-editor'), 'the query editor');
await sleep(1000);
await mark('before');

void tabs.getState().openTableTab(args.config.id, args.database, args.table);
const id = tabs.getState().activeTabId;
const current = () => tabs.getState().tabs.find((t) => t.id === id);
await until(() => current()?.error || document.querySelector('.grid-scroll td[data-vr="0"][data-col-idx="0"]'), 'the rows');
if (current().error) return JSON.stringify({ error: current().error });
await frame();

// The column of the first row's longest text: the value the editor opens on.
// Nothing of the result stays referenced here, so closing the tab can free it.
const { rowCount, col, columnName, firstLength } = (() => {
  const { result } = current();
  const first = result.rows.at(0);
  const length = (v) => (typeof v === 'string' ? v.length : JSON.stringify(v ?? '').length);
  let longest = 0;
  first.forEach((v, i) => {
    if (length(v) > length(first[longest])) longest = i;
  });
  return {
    rowCount: result.rows.length,
    col: longest,
    columnName: result.columns[longest]?.name,
    firstLength: typeof first[longest] === 'string' ? first[longest].length : -1,
  };
})();

// Typing as the browser does it: the input's value set, then its input event.
const setValue = (el, text) => {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, text);
  el.dispatchEvent(new Event('input', { bubbles: true }));
};
await mark('shot-grid');
const shownRows = () => document.querySelectorAll('.grid-scroll tr.grid-row').length;
const filterBox = document.querySelector('.quick-filter-input');
// A user clicks into the box, then types: a second between the two.
filterBox.focus();
await sleep(1000);
const typed = args.typed ?? 'p-end';
const steps = [];
for (let i = 1; i <= typed.length; i++) steps.push(typed.slice(0, i));
for (let i = typed.length - 1; i >= 0; i--) steps.push(typed.slice(0, i));
const keys = [];
for (const text of steps) {
  const at = performance.now();
  setValue(filterBox, text);
  await frame();
  await frame();
  keys.push({ text, ms: Math.round(performance.now() - at), rows: shownRows() });
}
await frame();

// The value editor, from the cell menu as the user opens it.
let openMs = -1;
let shownMs = -1;
let openAt = 0;
let typeMs = -1;
let opened = -1;
let whole = false;
if (!args.noEditor) {
const cell = document.querySelector(`.grid-scroll td[data-vr="0"][data-col-idx="${col}"]`);
const box = cell.getBoundingClientRect();
cell.dispatchEvent(
  new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2, clientX: box.left + 4, clientY: box.top + 4 }),
);
await until(() => [...document.querySelectorAll('.grid-menu-item')].some((b) => b.textContent.includes('Open in editor')), 'the menu');
const item = [...document.querySelectorAll('.grid-menu-item')].find((b) => b.textContent.includes('Open in editor'));
openAt = performance.now();
item.click();
// The first change on screen: the first frame that draws the dialog, with or without its text.
await until(() => document.querySelector('.value-editor'), 'the dialog');
await frame();
shownMs = Math.round(performance.now() - openAt);
// A large value opens in the code editor, a small one in the text area.
const editorShown = () =>
  document.querySelector('.value-editor-text') ?? document.querySelector('.value-editor-large .view-lines');
const chars = () => Number((document.querySelector('.value-editor-counts')?.textContent ?? '').replace(/\D/g, ''));
await until(editorShown, 'the value editor');
await frame();
await frame();
openMs = Math.round(performance.now() - openAt);
opened = chars();
whole = firstLength < 0 || opened === firstLength;
// One keystroke in it, typed where the caret is: answered once the counter shows it.
await mark('shot-editor');
const typeAt = performance.now();
document.execCommand('insertText', false, 'x');
await until(() => chars() === opened + 1, 'the keystroke');
await frame();
typeMs = Math.round(performance.now() - typeAt);
if (args.save) {
  // Saved as a pending edit, then discarded: the page holds the value no longer.
  document.querySelector('.value-editor-save').click();
  await until(() => !document.querySelector('.value-editor'), 'the editor to close');
  [...document.querySelectorAll('.pending-bar button')].find((b) => b.textContent.includes('Discard')).click();
  await until(() => !document.querySelector('.pending-bar'), 'the discard');
} else {
  [...document.querySelectorAll('.value-editor-cancel')][0].click();
  await until(() => !document.querySelector('.value-editor'), 'the editor to close');
}
}
await frame();
await mark('open');

tabs.getState().removeTab(id);
await frame();
await sleep(5000);
await mark('closed');
for (const wait of args.laterMs ?? []) {
  await sleep(wait);
  await mark(`closed+${wait}`);
}
return JSON.stringify({
  rows: rowCount,
  column: columnName,
  keys,
  keyMedianMs: keys.map((k) => k.ms).sort((a, b) => a - b)[Math.floor(keys.length / 2)],
  keyMaxMs: Math.max(...keys.map((k) => k.ms)),
  shownMs,
  openMs,
  typeMs,
  chars: opened,
  whole,
});
