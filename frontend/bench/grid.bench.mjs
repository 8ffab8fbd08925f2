// Benchmark of the results grid against the real PostgreSQL test server: a
// 1,000,000-row x 8-column result, from Run to the first rows painted, the page
// heap it takes, the JSON readers on its answer, and scrolling it from top to
// bottom. Prints figures and ratios; it is not a pass/fail test.
//
//   source scripts/lib/servers.sh; start_servers /tmp/somedir
//   cd frontend && npm run build && cmake --build ../build --target quenfeldb
//   node bench/grid.bench.mjs

import { chromium } from 'playwright-core';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { openPage, startProgram, tempDir } from '../e2e/harness.mjs';
import { postgresProfile } from '../e2e/results.mjs';

const ROWS = Number(process.env.BENCH_ROWS ?? 1_000_000);
const here = dirname(fileURLToPath(import.meta.url));

const QUERY = `SELECT g AS id, g * 2 AS doubled, 'row ' || g AS label, g / 3.0::float8 AS ratio,
  timestamp '2024-01-01' + g * interval '1 second' AS ts, (g % 2 = 0) AS flag, md5(g::text) AS hash,
  CASE WHEN g % 10 = 0 THEN NULL ELSE g % 7 END AS maybe
  FROM generate_series(1, ${ROWS}) AS g`;

if (!process.env.QDB_PG_HOST) {
  console.error('No PostgreSQL test server: start one with scripts/lib/servers.sh first.');
  process.exit(1);
}

/** The page's JSON readers as one script, to time them on the answer's text. */
async function jsonReadersScript() {
  const out = await build({
    configFile: false,
    logLevel: 'silent',
    build: {
      write: false,
      minify: false,
      lib: { entry: resolve(here, '../src/bridge/jsonText.ts'), formats: ['iife'], name: 'QdbJson' },
    },
  });
  const bundle = Array.isArray(out) ? out[0] : out;
  return bundle.output[0].code;
}

const fmt = (ms) => `${ms.toFixed(0)} ms`;
const mb = (bytes) => `${(bytes / 1e6).toFixed(1)} MB`;

const configHome = tempDir('bench-config');
const program = await startProgram(configHome);
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_BIN ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--js-flags=--max-old-space-size=8192'],
});
// The page's policy admits only its own scripts; the readers' script is the bench's own.
const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, bypassCSP: true });

try {
  const { page } = await openPage(context, program.url);
  const cdp = await context.newCDPSession(page);
  const heap = async () => {
    await cdp.send('HeapProfiler.collectGarbage');
    await cdp.send('HeapProfiler.collectGarbage');
    return (await cdp.send('Runtime.getHeapUsage')).usedSize;
  };
  await page.addScriptTag({ content: await jsonReadersScript() });
  const profile = postgresProfile('bench');
  await page.evaluate((p) => window.__quenfeldbStores.connection.getState().connect(p), profile);

  // The back end's own answer: the same command over the bridge, read as text, not parsed.
  const rawAnswer = () =>
    page.evaluate(
      async ([query]) => {
        const token = new URLSearchParams(location.search).get('token');
        const t0 = performance.now();
        const response = await fetch('/ipc/execute_query', {
          method: 'POST',
          headers: { 'Content-Type': 'application/json', 'X-Quenfeldb-Token': token },
          body: JSON.stringify({ connectionId: 'bench', query, database: null }),
        });
        const text = await response.text();
        const ms = performance.now() - t0;
        window.__benchText = text;
        return { ms, bytes: text.length, status: response.status };
      },
      [QUERY],
    );
  await rawAnswer(); // warms the server's cache
  const answer = await rawAnswer();
  if (answer.status !== 200) throw new Error(`execute_query answered ${answer.status}`);

  const readers = await page.evaluate(() => {
    const text = window.__benchText;
    const time = (fn) => {
      const t0 = performance.now();
      fn();
      return performance.now() - t0;
    };
    // One id beyond 2^53 sends the whole answer down the lossless road.
    const unsafe = text.replace('[1,2,', '[9007199254740993,2,');
    const r = {
      native: time(() => JSON.parse(text)),
      scan: time(() => QdbJson.unfitNumberSpans(text)),
      fast: time(() => QdbJson.parseJson(text)),
      marked: time(() => QdbJson.parseJson(unsafe)),
      lossless: time(() => QdbJson.parseJsonLossless(unsafe)),
    };
    delete window.__benchText;
    return r;
  });

  // Run to first rows painted, in a fresh query tab.
  await page.evaluate(() => {
    const tabs = window.__quenfeldbStores.tabs.getState();
    tabs.addTab('bench', 'bench', '');
  });
  const heapBefore = await heap();
  const toPaint = await page.evaluate(
    ([query]) =>
      new Promise((done) => {
        const tabs = window.__quenfeldbStores.tabs.getState();
        const id = tabs.activeTabId;
        const t0 = performance.now();
        void tabs.executeQueryWithText(id, query);
        const poll = () => {
          if (document.querySelector('.grid-scroll td[data-vr="0"]')) {
            // The frame after the one that drew them.
            requestAnimationFrame(() => setTimeout(() => done(performance.now() - t0), 0));
          } else requestAnimationFrame(poll);
        };
        requestAnimationFrame(poll);
      }),
    [QUERY],
  );
  const heapAfter = await heap();
  const rowsHeld = await page.evaluate(() => {
    const s = window.__quenfeldbStores.tabs.getState();
    return s.tabs.find((t) => t.id === s.activeTabId).result.rows.length;
  });

  // Scrolling from top to bottom by script, one step a frame.
  const scroll = await page.evaluate(
    () =>
      new Promise((done) => {
        const el = document.querySelector('.grid-scroll');
        const steps = 600;
        const distance = el.scrollHeight - el.clientHeight;
        const rowHeight = document.querySelector('tr.grid-row').getBoundingClientRect().height;
        let frame = 0;
        let maxRows = 0;
        const t0 = performance.now();
        const tick = () => {
          maxRows = Math.max(maxRows, document.querySelectorAll('tbody tr.grid-row').length);
          if (frame >= steps) {
            const seconds = (performance.now() - t0) / 1000;
            done({
              fps: frame / seconds,
              seconds,
              maxRows,
              inView: Math.ceil(el.clientHeight / rowHeight) + 1,
              reachedEnd: el.scrollTop >= distance - 1,
              lastRow: document.querySelector('tbody tr.grid-row:last-of-type td.grid-rownum')?.textContent,
            });
            return;
          }
          frame++;
          el.scrollTop = Math.round((distance * frame) / steps);
          requestAnimationFrame(tick);
        };
        requestAnimationFrame(tick);
      }),
  );

  const heapUsed = heapAfter - heapBefore;
  console.log(`result: ${rowsHeld.toLocaleString('en')} rows x 8 columns, answer ${mb(answer.bytes)}`);
  console.log(`back end answer (bridge call read as text): ${fmt(answer.ms)}`);
  console.log(`Run to first rows painted: ${fmt(toPaint)}  ratio ${(toPaint / answer.ms).toFixed(2)} (limit 2)`);
  console.log(`page heap for the result: ${mb(heapUsed)}  ratio ${(heapUsed / answer.bytes).toFixed(2)} x answer bytes (limit 3)`);
  console.log('JSON readers on the answer:');
  console.log(`  native JSON.parse              ${fmt(readers.native)}`);
  console.log(`  number scan alone              ${fmt(readers.scan)}`);
  console.log(`  parseJson, no unfit number     ${fmt(readers.fast)}  (${(readers.fast / readers.native).toFixed(2)} x native)`);
  console.log(`  parseJson, one id beyond 2^53  ${fmt(readers.marked)}  (${(readers.marked / readers.native).toFixed(2)} x native)`);
  console.log(`  lossless-json parse alone      ${fmt(readers.lossless)}  (${(readers.lossless / readers.native).toFixed(2)} x native)`);
  console.log(
    `scrolling top to bottom: ${scroll.fps.toFixed(1)} frames/s over ${scroll.seconds.toFixed(1)} s (limit 55); ` +
      `end reached: ${scroll.reachedEnd}, last row ${scroll.lastRow}`,
  );
  console.log(`rows in the DOM: at most ${scroll.maxRows}; in view ${scroll.inView} + overscan 2 x 12 = ${scroll.inView + 24}`);
} finally {
  await browser.close();
  await program.stop();
}
