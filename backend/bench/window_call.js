// The body of an async function run in the page, in the window and in
// Chromium alike: connects with args.config, then times one execute_query
// of args.query as the page makes it (the call and the parse of its answer).
while (!window.__quenfeldbStores) await new Promise((resolve) => setTimeout(resolve, 50));
const { commands } = window.__quenfeldbStores;
await commands.connect(args.config);
const started = performance.now();
const result = await commands.execute_query(args.config.id, args.query, null);
const ms = performance.now() - started;
return JSON.stringify({ ms: Math.round(ms), rows: result.rows.length });
