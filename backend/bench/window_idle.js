// The body of an async function run in the window by window_idle.sh: rests
// on the home screen, then connects, opens a query tab and rests again; the
// shell samples processor time meanwhile. Returns each rest's wall-clock span.
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
while (!window.__quenfeldbStores) await sleep(50);
const stores = window.__quenfeldbStores;
while (!document.querySelector('.home-screen')) await sleep(50);
// The content's rising and the page's first work are over before a rest starts.
await sleep(args.settleMs);
const home = { from: Date.now() };
await sleep(args.restMs);
home.to = Date.now();

await stores.connection.getState().connect(args.config);
stores.tabs.getState().addTab(args.config.id, 'idle');
while (!document.querySelector('.monaco-editor .view-lines')) await sleep(50);
await sleep(args.settleMs);
const tab = { from: Date.now() };
await sleep(args.restMs);
tab.to = Date.now();
const bar = document.querySelector('.status-bar')?.textContent ?? '';
return JSON.stringify({ home, tab, connected: bar.includes('Connected') });
