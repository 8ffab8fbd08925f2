import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';
import { openPage, startBrowser, startProgram, tempDir } from './harness.mjs';

let program;
let browser;
let configHome;

before(async () => {
  configHome = tempDir('config');
  program = await startProgram(configHome);
  browser = await startBrowser({ scrollbars: true });
});

after(async () => {
  await browser?.close();
  await program?.stop();
  rmSync(configHome, { recursive: true, force: true });
});

describe('application frame', () => {
  it('loads from the embedded table under its policy without a violation', async () => {
    const { page, response, problems } = await openPage(browser.context, program.url);
    const policy = response.headers()['content-security-policy'] ?? '';
    assert.match(policy, /script-src 'self' 'wasm-unsafe-eval'( 'sha256-[A-Za-z0-9+/]{43}=')+/);
    assert.match(policy, /object-src 'none'/);
    assert.equal(await page.title(), 'QuenfelDb');
    assert.equal(await page.locator('.title-bar-title').textContent(), 'Quenfel Database Management');
    assert.equal(await page.locator('.title-bar-badge').textContent(), 'BETA');
    // The code editor's workers start from the embedded files under the same policy.
    const started = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const worker = self.MonacoEnvironment.getWorker('probe', 'json');
          worker.onerror = () => resolve(false);
          setTimeout(() => {
            worker.terminate();
            resolve(true);
          }, 500);
        }),
    );
    assert.equal(started, true);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('F5 never reloads the page', async () => {
    const { page } = await openPage(browser.context, program.url);
    await page.evaluate(() => {
      window.__marker = 1;
    });
    await page.keyboard.press('F5');
    await page.waitForTimeout(200);
    assert.equal(await page.evaluate(() => window.__marker), 1);
    await page.close();
  });
});

describe('shared stylesheet', () => {
  it('draws 6-pixel themed scrollbars and blurs behind glass panels', async () => {
    const { page } = await openPage(browser.context, program.url);
    const styles = await page.evaluate(() => {
      const box = document.createElement('div');
      box.style.cssText = 'width:200px;height:100px;overflow:auto';
      box.innerHTML = '<div style="width:1000px;height:1000px"></div>';
      const glass = document.createElement('div');
      glass.className = 'glass-panel';
      document.querySelector('.app-frame').append(box, glass);
      return {
        scrollbar: [box.offsetWidth - box.clientWidth, box.offsetHeight - box.clientHeight],
        blur: getComputedStyle(glass).backdropFilter,
      };
    });
    assert.deepEqual(styles, { scrollbar: [6, 6], blur: 'blur(20px) saturate(1.5)' });
    await page.close();
  });
});

describe('title bar', () => {
  it('shows the three window buttons acting through the host, and maximise stays off', async () => {
    const { page, problems } = await openPage(browser.context, program.url);
    const titles = await page.locator('.window-button').evaluateAll((els) => els.map((e) => e.title));
    assert.deepEqual(titles, ['Minimize', 'Maximize', 'Close']);
    await page.locator('.window-button[title="Minimize"]').click();
    await page.locator('.title-bar-drag').dblclick();
    await page.waitForTimeout(200);
    assert.equal(await page.locator('.window-button').nth(1).getAttribute('title'), 'Maximize');
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('picks a theme, marks it, closes on an outside press and keeps it over a reload', async () => {
    const { page } = await openPage(browser.context, program.url);
    const root = () => page.evaluate(() => document.documentElement.getAttribute('data-theme'));
    assert.equal(await root(), null);

    await page.locator('button[title="Theme"]').click();
    const names = await page.locator('.theme-entry .theme-name').allTextContents();
    assert.deepEqual(names, ['Dark', 'Ocean', 'Forest', 'Rose', 'Amber', 'Midnight']);
    await page.locator('.theme-popover-heading').click();
    assert.equal(await page.locator('.theme-popover').count(), 1, 'a press inside keeps it open');
    await page.locator('.theme-entry', { hasText: 'Ocean' }).click();
    assert.equal(await page.locator('.theme-popover').count(), 0);
    assert.equal(await root(), 'blue');
    const accent = () =>
      page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue('--t-accent').trim());
    assert.equal(await accent(), '#3b82f6');
    const stored = await page.evaluate(() => localStorage.getItem('quenfeldb-theme'));
    assert.deepEqual(JSON.parse(stored), { state: { theme: 'blue' }, version: 0 });

    await page.reload();
    await page.waitForSelector('.title-bar');
    assert.equal(await root(), 'blue');
    await page.locator('button[title="Theme"]').click();
    assert.equal(await page.locator('.theme-entry.selected .theme-name').textContent(), 'Ocean');
    await page.mouse.click(600, 400);
    assert.equal(await page.locator('.theme-popover').count(), 0);

    await page.locator('button[title="Theme"]').click();
    await page.locator('.theme-entry', { hasText: 'Dark' }).click();
    assert.equal(await root(), null);
    await page.close();
  });
});
