// The Chromium half of window_large_result.sh: the program's loopback host and
// a headless Chromium page, running the same function body as the window.
// Usage: node chromium_call.mjs SCRIPT ARGS_JSON; prints the JSON text it
// returns, then the page's renderer peak resident memory.
import { readFileSync, readdirSync } from 'node:fs';
import { openPage, startBrowser, startProgram, tempDir } from '../../frontend/e2e/harness.mjs';

/** The largest VmHWM (or other field, KiB) of the Chromium renderers started below this process. */
function rendererPeakKb(field = 'VmHWM') {
  const parents = new Map();
  const renderers = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
      if (readFileSync(`/proc/${name}/cmdline`, 'utf8').includes('--type=renderer')) renderers.push(Number(name));
    } catch {
      // gone meanwhile
    }
  }
  const ours = (pid) => {
    for (let p = pid; p > 1; p = parents.get(p) ?? 0) if (p === process.pid) return true;
    return false;
  };
  let peak = 0;
  for (const pid of renderers.filter(ours)) {
    const hwm = new RegExp(`${field}:\\s+(\\d+)`).exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    if (hwm) peak = Math.max(peak, Number(hwm[1]));
  }
  return peak;
}

const [script, argsJson] = process.argv.slice(2);
const body = readFileSync(script, 'utf8');
const program = await startProgram(process.env.XDG_CONFIG_HOME ?? tempDir('bench-config'));
const browser = await startBrowser();
try {
  const { page } = await openPage(browser.context, program.url);
  // window.__benchMark(label): the resident memory of the renderer and the program at that moment.
  const marks = [];
  await page.exposeFunction('__benchMark', (label) => {
    const rss = /VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${program.pid}/status`, 'utf8'));
    marks.push(`mark ${label} program KiB ${rss ? rss[1] : 0} renderer KiB ${rendererPeakKb('VmRSS')}`);
  });
  // BENCH_VIEWPORT=WxH gives the page the window's size.
  const size = /^(\d+)x(\d+)$/.exec(process.env.BENCH_VIEWPORT ?? '');
  if (size) await page.setViewportSize({ width: Number(size[1]), height: Number(size[2]) });
  const out = await page.evaluate(
    ([source, args]) => new Function('args', `return (async () => {\n${source}\n})()`)(JSON.parse(args)),
    [body, argsJson],
  );
  console.log(out);
  console.log(`renderer peak KiB ${rendererPeakKb()}`);
  console.log(`program peak KiB ${/VmHWM:\s+(\d+)/.exec(readFileSync(`/proc/${program.pid}/status`, 'utf8'))?.[1] ?? 0}`);
  for (const line of marks) console.log(line);
} finally {
  await browser.close();
  await program.stop();
}
