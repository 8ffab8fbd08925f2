// The update check and dialog against a loopback update server: a manifest and a
// package signed by a throw-away minisign key made here. Optional and mandatory
// offers, the download's progress piece by piece, a tampered package refused,
// the install and the restart (under --serve a restarted program prints a new
// address on the same output), and the question before the restart of an update
// whose dialog was put away.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, resolve } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { openPage, startBrowser, startProgram, tempDir } from './harness.mjs';

const artifacts = resolve(import.meta.dirname, '../../build/artifacts');
const MANIFEST_PATH = '/quenfeldb/public/versions/latest.json';
const PIECES = 3;
const PIECE_SIZE = 1024;

const keyDir = tempDir('update-key');
let publicKey;
let signature;
// The package the key signed, in three pieces, and a copy with one byte changed.
const signed = Buffer.alloc(PIECES * PIECE_SIZE, '#');
signed.write('#!/bin/sh\necho 2.0.0\n');
const tampered = Buffer.from(signed);
tampered[tampered.length - 1] = 0x21;

/** The update server: its manifest, the package it sends and a gate that lets the pieces out. */
const server = {
  manifest: null,
  manifestRequests: 0,
  body: signed,
  allowed: Infinity,
  waiters: [],
  url: '',
  /** Lets pieces out up to `n`. */
  allow(n) {
    this.allowed = n;
    for (const w of this.waiters.splice(0)) w();
  },
  async until(n) {
    while (this.allowed < n) await new Promise((r) => this.waiters.push(r));
  },
};

const http = createServer(async (req, res) => {
  if (req.url === MANIFEST_PATH) {
    server.manifestRequests += 1;
    const text = typeof server.manifest === 'string' ? server.manifest : JSON.stringify(server.manifest);
    res.writeHead(200, { 'Content-Type': 'application/json', Connection: 'close' });
    res.end(text);
    return;
  }
  if (req.url === '/package') {
    const body = server.body;
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length, Connection: 'close' });
    for (let i = 0; i < PIECES; i++) {
      await server.until(i + 1);
      res.write(body.subarray(i * PIECE_SIZE, (i + 1) * PIECE_SIZE));
    }
    res.end();
    return;
  }
  res.writeHead(404).end();
});

/** A manifest offering 2.0.0 with the given members beside the platform entry. */
const offer = (members) => ({
  version: '2.0.0',
  ...members,
  platforms: { 'linux-x86_64': { url: `${server.url}/package`, signature } },
});

/** A program and a page against the update server, the manifest set first; its own file to update. */
async function open(manifest) {
  server.manifest = manifest;
  server.manifestRequests = 0;
  server.body = signed;
  server.allow(Infinity);
  const configHome = tempDir('config');
  const installPath = join(configHome, 'program');
  writeFileSync(installPath, 'old');
  const program = await startProgram(configHome, [
    '--test-updater-endpoint',
    `${server.url}${MANIFEST_PATH}`,
    '--test-updater-pubkey',
    publicKey,
    '--test-install-path',
    installPath,
  ]);
  const browser = await startBrowser();
  const { page, problems } = await openPage(browser.context, program.url);
  await page.setViewportSize({ width: 1280, height: 800 });
  return {
    program,
    browser,
    page,
    problems,
    installed: () => readFileSync(installPath),
    async close() {
      server.allow(Infinity);
      await browser.close();
      await program.stop();
      rmSync(configHome, { recursive: true, force: true });
    },
  };
}

const panel = (page) => page.locator('.update-panel');
const buttons = (page) => panel(page).locator('button').allInnerTexts();
const waitProgress = (page, text) =>
  page.waitForFunction((t) => document.querySelector('.update-progress-value')?.textContent === t, text);
const style = (locator, property) => locator.evaluate((e, p) => getComputedStyle(e)[p], property);
/** The page's problems, less the browser's own note of each call the host refused. */
const problemsOf = (env) => env.problems.filter((p) => !p.includes('the server responded with a status of 400'));
/** Escape typed in a field that keeps its keys to itself, as the code editor's pop-ups do. */
async function escapeInField(page) {
  await page.evaluate(() => {
    const field = document.createElement('input');
    field.addEventListener('keydown', (e) => e.stopPropagation());
    // Fixed, so focusing it does not scroll the page under the screenshot.
    field.style.position = 'fixed';
    field.style.left = '0';
    field.style.bottom = '0';
    document.body.append(field);
    field.focus();
  });
  await page.keyboard.press('Escape');
}
/** A press on the layer, far from the centred panel. */
const pressLayer = (page) => page.mouse.click(6, 6);

before(async () => {
  execFileSync('minisign', ['-G', '-W', '-p', 'key.pub', '-s', 'key.sec'], { cwd: keyDir, stdio: 'ignore' });
  writeFileSync(join(keyDir, 'package'), signed);
  execFileSync('minisign', ['-S', '-s', 'key.sec', '-m', 'package', '-x', 'package.sig'], { cwd: keyDir, stdio: 'ignore' });
  publicKey = readFileSync(join(keyDir, 'key.pub')).toString('base64');
  signature = readFileSync(join(keyDir, 'package.sig')).toString('base64');
  await new Promise((r) => http.listen(0, '127.0.0.1', r));
  server.url = `http://127.0.0.1:${http.address().port}`;
  mkdirSync(artifacts, { recursive: true });
});

after(async () => {
  server.allow(Infinity);
  http.closeAllConnections();
  await new Promise((r) => http.close(r));
  rmSync(keyDir, { recursive: true, force: true });
});

describe('an optional update', () => {
  let env;
  before(async () => {
    // "true" as a text does not make the update mandatory.
    env = await open(offer({ notes: 'Linha um\nLinha dois', pub_date: '2025-03-05T12:00:00Z', mandatory: 'true' }));
  });
  after(async () => env?.close());

  it('is offered with its version, date and notes, and can be put off', async () => {
    const { page } = env;
    await panel(page).waitFor();
    assert.equal(await page.locator('.update-title').innerText(), 'Nova atualização disponível');
    assert.equal(await page.locator('.update-subtitle').innerText(), 'QuenfelDb 2.0.0 · 5 de março de 2025');
    assert.equal(await page.locator('.update-notes').innerText(), 'Linha um\nLinha dois');
    assert.equal(await page.locator('.update-badge').count(), 0);
    assert.deepEqual(await buttons(page), ['Agora não', 'Atualizar agora']);
    const accept = page.getByRole('button', { name: 'Atualizar agora' });
    assert.equal(await style(accept, 'backgroundColor'), 'rgb(228, 228, 231)');
    assert.equal(await style(accept, 'color'), 'rgb(24, 24, 27)');
    assert.equal(await style(page.locator('.update-layer'), 'backgroundColor'), 'rgba(0, 0, 0, 0.6)');
    assert.equal(await style(panel(page), 'maxWidth'), '448px');
    await page.waitForTimeout(300);
    await page.screenshot({ path: join(artifacts, 'update-dialog.png') });
  });

  it('goes with "Agora não" and is not offered again in this run', async () => {
    const { page } = env;
    await page.getByRole('button', { name: 'Agora não' }).click();
    await panel(page).waitFor({ state: 'detached' });
    await page.waitForTimeout(500);
    assert.equal(await panel(page).count(), 0);
    assert.equal(server.manifestRequests, 1);
    assert.deepEqual(env.problems, []);
  });
});

describe('a mandatory update', () => {
  let env;
  before(async () => {
    env = await open(offer({ mandatory: true }));
  });
  after(async () => env?.close());

  it('shows the badge, cannot be put off and has no date or notes to show', async () => {
    const { page } = env;
    await panel(page).waitFor();
    assert.equal(await page.locator('.update-subtitle').innerText(), 'QuenfelDb 2.0.0');
    assert.equal(await page.locator('.update-notes').count(), 0);
    assert.equal(await page.locator('.update-badge').textContent(), 'Obrigatória');
    assert.equal(await page.locator('.update-badge').innerText(), 'OBRIGATÓRIA');
    assert.deepEqual(await buttons(page), ['Atualizar agora']);
    const accept = page.getByRole('button', { name: 'Atualizar agora' });
    assert.equal(await style(accept, 'backgroundColor'), 'rgb(99, 102, 241)');
    assert.equal(await style(accept, 'color'), 'rgb(255, 255, 255)');
    await page.keyboard.press('Escape');
    await pressLayer(page);
    await page.waitForTimeout(300);
    assert.equal(await panel(page).count(), 1);
    await page.screenshot({ path: join(artifacts, 'update-dialog-mandatory.png') });
  });

  it('counts the pieces of the download and refuses a tampered package', async () => {
    const { page } = env;
    server.body = tampered;
    server.allow(0);
    await page.getByRole('button', { name: 'Atualizar agora' }).click();
    await waitProgress(page, '0%');
    assert.equal(await page.locator('.update-progress-line span').first().innerText(), 'Baixando...');
    assert.deepEqual(await buttons(page), ['Baixando...']);
    assert.equal(await page.locator('.update-accept').isDisabled(), true);
    for (const n of [1, 2]) {
      server.allow(n);
      await waitProgress(page, `${n}%`);
    }
    assert.equal(await page.locator('.update-progress-fill').evaluate((e) => e.style.width), '2%');
    await page.screenshot({ path: join(artifacts, 'update-dialog-progress.png') });
    server.allow(PIECES);

    await page.locator('.update-error').waitFor();
    assert.equal(await page.locator('.update-error').innerText(), 'Falha ao instalar atualização');
    assert.equal(await page.locator('.update-progress').count(), 0);
    assert.equal(await page.locator('.update-accept').isEnabled(), true);
    assert.equal(await style(page.locator('.update-error'), 'fontSize'), '12px');
    assert.equal(env.installed().toString(), 'old');
    assert.deepEqual(problemsOf(env), [
      "console: Update failed: the update was not installed: the package's signature does not match",
    ]);
  });

  it('installs on a retry from 0 % and restarts the program', async () => {
    const { page } = env;
    server.body = signed;
    server.allow(0);
    await page.getByRole('button', { name: 'Atualizar agora' }).click();
    await waitProgress(page, '0%');
    assert.equal(await page.locator('.update-error').count(), 0);
    server.allow(PIECES);

    const address = await env.program.nextAddress();
    assert.ok(address, 'the program printed no new address');
    assert.notEqual(address, env.program.url);
    assert.deepEqual(env.installed(), signed);
    // The restarted program starts anew: nothing of the offer is remembered.
    const again = await openPage(env.browser.context, address);
    await panel(again.page).waitFor();
    assert.equal(await again.page.locator('.update-badge').count(), 1);
  });
});

describe('an optional update put away while it downloads', () => {
  /** Starts the download, puts the dialog away by `putAway` during it, lets it finish. */
  async function installBehind(env, putAway) {
    const { page } = env;
    await panel(page).waitFor();
    server.allow(0);
    await page.getByRole('button', { name: 'Atualizar agora' }).click();
    server.allow(1);
    await waitProgress(page, '1%');
    await putAway(page);
    await panel(page).waitFor({ state: 'detached' });
    server.allow(PIECES);
    await page.locator('.update-title', { hasText: 'Atualização instalada' }).waitFor();
    assert.deepEqual(env.installed(), signed);
  }

  it('asks before the restart and restarts on the answer', async () => {
    const env = await open(offer({ notes: 'Correções' }));
    try {
      await installBehind(env, escapeInField);
      const { page } = env;
      assert.equal(await page.locator('.update-subtitle').innerText(), 'QuenfelDb 2.0.0');
      assert.equal(
        await page.locator('.update-question').innerText(),
        'A nova versão entra em uso quando o QuenfelDb reiniciar. Ao reiniciar agora, as edições não salvas e os textos das abas serão perdidos.',
      );
      assert.deepEqual(await buttons(page), ['Mais tarde', 'Reiniciar agora']);
      assert.equal(await env.program.nextAddress(1500), null);
      await page.screenshot({ path: join(artifacts, 'update-restart-question.png') });
      await page.getByRole('button', { name: 'Reiniciar agora' }).click();
      assert.ok(await env.program.nextAddress(), 'the program did not restart');
    } finally {
      await env.close();
    }
  });

  it('keeps the program running on "Mais tarde"', async () => {
    const env = await open(offer({}));
    try {
      await installBehind(env, pressLayer);
      const { page } = env;
      await page.getByRole('button', { name: 'Mais tarde' }).click();
      await page.locator('.update-layer').waitFor({ state: 'detached' });
      assert.equal(await env.program.nextAddress(1500), null);
      assert.equal(await page.evaluate(() => window.__quenfeldbStores.commands.is_packaged_msix()), false);
      assert.deepEqual(env.problems, []);
    } finally {
      await env.close();
    }
  });
});

describe('no offer', () => {
  const cases = [
    { name: 'the same version is offered', manifest: { version: '1.9.0' }, problems: [] },
    { name: 'an older version is offered', manifest: { version: '1.8.9' }, problems: [] },
    { name: 'the manifest is malformed', manifest: '{"version":', problems: [/^console: Update check failed: /] },
  ];
  for (const c of cases) {
    it(`shows nothing when ${c.name}`, async () => {
      const env = await open(c.manifest);
      try {
        for (let i = 0; i < 50 && server.manifestRequests === 0; i++) await env.page.waitForTimeout(100);
        await env.page.waitForTimeout(500);
        assert.equal(server.manifestRequests, 1);
        assert.equal(await env.page.locator('.update-layer').count(), 0);
        const problems = problemsOf(env);
        assert.equal(problems.length, c.problems.length, problems.join('\n'));
        c.problems.forEach((p, i) => assert.match(problems[i], p));
      } finally {
        await env.close();
      }
    });
  }
});
