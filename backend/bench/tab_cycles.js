// The body of an async function run in the page by window_tab_cycles.sh:
// connects with args.config, then args.cycles times opens the table tab of
// args.database / args.table, waits for its rows to be drawn, refreshes it
// (as the toolbar's Refresh does), waits for the rows again and closes the
// tab; args.restMs after each close, window.__benchMark("cycle-N") records
// the memory of both processes. Answers the rows each read drew as JSON text.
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
await sleep(1000);
await mark('cycle-0');
const drawn = () => document.querySelector('.grid-scroll td[data-vr="0"][data-col-idx="0"]');
const rows = [];
for (let cycle = 1; cycle <= args.cycles; cycle++) {
  void tabs.getState().openTableTab(args.config.id, args.database, args.table);
  const id = tabs.getState().activeTabId;
  const current = () => tabs.getState().tabs.find((t) => t.id === id);
  await until(() => current()?.error || (!current()?.isExecuting && drawn()), 'the rows');
  if (current().error) return JSON.stringify({ error: current().error });
  await frame();
  await tabs.getState().refreshTableTab(id);
  await until(() => current()?.error || (!current()?.isExecuting && drawn()), 'the refreshed rows');
  if (current().error) return JSON.stringify({ error: current().error });
  rows.push(current().result.rows.length);
  await frame();
  tabs.getState().removeTab(id);
  await frame();
  await sleep(args.restMs);
  await mark(`cycle-${cycle}`);
}
return JSON.stringify({ rows });
