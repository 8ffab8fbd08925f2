// The body of an async function run in the page, in the window and in
// Chromium alike: connects with args.config, runs args.query in a new query
// tab, waits for its first rows, then scrolls the grid from top to bottom in
// args.steps steps, one a frame, and answers the frame rate it kept.
while (!window.__quenfeldbStores) await new Promise((resolve) => setTimeout(resolve, 50));
// args.css: style rules added for the run, to try what a look costs.
if (args.css) document.head.append(Object.assign(document.createElement('style'), { textContent: args.css }));
const { connection, tabs } = window.__quenfeldbStores;
await connection.getState().connect(args.config);
tabs.getState().addTab(args.config.id, 'bench', '');
const id = tabs.getState().activeTabId;
void tabs.getState().executeQueryWithText(id, args.query);
const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
while (!document.querySelector('.grid-scroll td[data-vr="0"]')) await frame();
// Let the first paint and the page's own start-up work pass.
await new Promise((resolve) => setTimeout(resolve, args.settleMs ?? 1000));
const el = document.querySelector('.grid-scroll');
const distance = el.scrollHeight - el.clientHeight;
const steps = args.steps ?? 600;
let maxRows = 0;
let worst = 0;
await frame();
const t0 = performance.now();
let last = t0;
for (let step = 1; step <= steps; step++) {
  el.scrollTop = Math.round((distance * step) / steps);
  await frame();
  const now = performance.now();
  worst = Math.max(worst, now - last);
  last = now;
  maxRows = Math.max(maxRows, el.querySelectorAll('tbody tr.grid-row').length);
}
const seconds = (performance.now() - t0) / 1000;
return JSON.stringify({
  fps: Math.round((steps / seconds) * 10) / 10,
  worstMs: Math.round(worst),
  rows: tabs.getState().tabs.find((t) => t.id === id).result.rows.length,
  maxRows,
  view: `${el.clientWidth}x${el.clientHeight}`,
  software: Boolean(window.__QDB_IPC__?.paintsInSoftware),
  reachedEnd: el.scrollTop >= distance - 1,
});
