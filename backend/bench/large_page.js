// The body of an async function run in the page, in the window and in
// Chromium alike: connects with args.config, opens the table tab of
// args.database / args.table (in args.view when given), and times how long
// after the page's answer reached the tab its rows are drawn and a click on
// the first row is answered on screen. Answers the figures as JSON text.
while (!window.__quenfeldbStores) await new Promise((resolve) => setTimeout(resolve, 50));
const { connection, tabs } = window.__quenfeldbStores;
await connection.getState().connect(args.config);
const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));

const started = performance.now();
let answered = 0;
const stop = tabs.subscribe((s) => {
  const tab = s.tabs.find((t) => t.mode === 'table' && t.tableName === args.table);
  if (!answered && tab && !tab.isExecuting) answered = performance.now();
});
void tabs.getState().openTableTab(args.config.id, args.database, args.table);
const id = tabs.getState().activeTabId;
if (args.view) tabs.getState().setTabViewMode(id, args.view);

const documents = (args.view ?? (args.config.driver === 'mongodb' ? 'document' : 'table')) === 'document';
const firstRow = () =>
  documents
    ? document.querySelector('.doc-card')
    : document.querySelector('.grid-scroll td[data-vr="0"][data-col-idx="1"]');
const failed = () => tabs.getState().tabs.find((t) => t.id === id)?.error;
while (!answered || !(firstRow() || failed())) await frame();
const drawn = performance.now();
stop();
const tab = tabs.getState().tabs.find((t) => t.id === id);
if (tab.error) return JSON.stringify({ error: tab.error });

// A click as the user makes it: a press and a release on the first row,
// answered once the next frame shows its effect (the cell selected, the
// document folded).
const target = documents ? document.querySelector('.doc-card-toggle') : firstRow();
const box = target.getBoundingClientRect();
const at = { bubbles: true, cancelable: true, button: 0, clientX: box.left + 4, clientY: box.top + 4 };
const clickedAt = performance.now();
target.dispatchEvent(new MouseEvent('mousedown', { ...at, detail: 1 }));
target.dispatchEvent(new MouseEvent('mouseup', { ...at, detail: 1 }));
target.dispatchEvent(new MouseEvent('click', { ...at, detail: 1 }));
const shown = () =>
  documents ? !document.querySelector('.doc-card')?.querySelector('.doc-card-body') : firstRow()?.classList.contains('selected');
while (!shown()) await frame();
await frame();
const clicked = performance.now();
return JSON.stringify({
  rows: tab.result.rows.length,
  answerMs: Math.round(answered - started),
  drawnMs: Math.round(drawn - answered),
  clickMs: Math.round(clicked - clickedAt),
  readyMs: Math.round(clicked - answered),
});
