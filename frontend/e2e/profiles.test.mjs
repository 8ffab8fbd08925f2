// Needs a Secret Service: scripts/test.d/frontend.sh runs it inside a private
// D-Bus session with an unlocked gnome-keyring.
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { openPage, startBrowser, startProgram, tempDir } from './harness.mjs';

let browser;
let configHome;

function findFile(dir, name) {
  for (const entry of readdirSync(dir)) {
    const path = join(dir, entry);
    if (entry === name) return path;
    if (statSync(path).isDirectory()) {
      const found = findFile(path, name);
      if (found) return found;
    }
  }
  return null;
}

const stores = (page, fn, arg) =>
  page.evaluate(([source, a]) => new Function('s', 'a', `return (${source})(s, a)`)(window.__quenfeldbStores, a), [
    fn.toString(),
    arg,
  ]);

before(async () => {
  configHome = tempDir('config');
  browser = await startBrowser();
});

after(async () => {
  await browser?.close();
  rmSync(configHome, { recursive: true, force: true });
});

describe('saved profiles against the settings store and the Secret Service', () => {
  const suffix = Math.random().toString(16).slice(2);
  const pg = {
    id: `e2e-pg-${suffix}`,
    name: 'pg',
    driver: 'postgres',
    host: 'localhost',
    port: 5432,
    username: 'app',
    password: 'pg secret',
    database: 'app',
    group: 'prod',
  };
  const mongo = {
    id: `e2e-mongo-${suffix}`,
    name: 'docs',
    driver: 'mongodb',
    host: 'localhost',
    port: 27017,
    username: 'u',
    password: 'p@ss',
    connectionString: 'mongodb://u:p%40ss@localhost:27017/docs?authSource=admin',
  };
  const dynamo = {
    id: `e2e-dynamo-${suffix}`,
    name: 'dyn',
    driver: 'dynamodb',
    host: '',
    port: 0,
    username: 'AKIDEXAMPLE',
    password: 'aws secret',
    database: 'eu-west-1',
    connectionString: 'session-token',
  };
  const mssql = {
    id: `e2e-mssql-${suffix}`,
    name: 'mssql',
    driver: 'sqlserver',
    host: 'db',
    port: 1433,
    username: 'sa',
    password: '',
    connectionString: 'Server=db;User Id=sa;Password=ms secret;Encrypt=yes',
  };

  it('writes connections.json without secrets and gets them back after a restart', async () => {
    let program = await startProgram(configHome);
    let { page, problems } = await openPage(browser.context, program.url);
    await stores(
      page,
      async (s, list) => {
        const store = s.connection.getState();
        for (const p of list) store.addSaved(p);
        // Writes run one after another; wait until the file holds the whole list.
        for (let i = 0; i < 100; i++) {
          await new Promise((r) => setTimeout(r, 50));
          if (s.connection.getState().secretWriteError === null) break;
        }
      },
      [pg, mongo, dynamo, mssql],
    );
    let file = null;
    for (let i = 0; i < 100 && !file; i++) {
      const path = findFile(configHome, 'connections.json');
      const text = path ? readFileSync(path, 'utf8') : '';
      if (text.includes(mssql.id)) file = text;
      else await new Promise((r) => setTimeout(r, 50));
    }
    assert.ok(file, 'connections.json holds the four profiles');
    assert.equal(await stores(page, (s) => s.connection.getState().secretWriteError), null);
    for (const secret of ['pg secret', 'p@ss', 'p%40ss', 'aws secret', 'session-token', 'ms secret']) {
      assert.equal(file.includes(secret), false, `the file holds no ${secret}`);
    }
    const saved = JSON.parse(file).saved_connections;
    assert.deepEqual(
      saved.map((p) => [p.id, p.password, p.connectionString, p.group]),
      [
        [pg.id, '', undefined, 'prod'],
        [mongo.id, '', 'mongodb://localhost:27017/docs?authSource=admin', undefined],
        [dynamo.id, '', undefined, undefined],
        [mssql.id, '', 'Server=db;User Id=sa;Encrypt=yes', undefined],
      ],
    );
    assert.deepEqual(problems, []);
    await page.close();
    await program.stop();

    program = await startProgram(configHome);
    ({ page } = await openPage(browser.context, program.url));
    const back = await stores(page, async (s) => {
      await s.connection.getState().hydrate();
      return s.connection.getState().saved;
    });
    assert.deepEqual(back, [pg, mongo, dynamo, mssql]);

    // Removing profiles deletes their entries once the file no longer lists them.
    // The deletions run after the file is written; on a busy machine that takes a while.
    const entries = await stores(
      page,
      async (s, ids) => {
        for (const id of ids) s.connection.getState().removeSaved(id);
        let found = [];
        for (let i = 0; i < 200; i++) {
          await new Promise((r) => setTimeout(r, 50));
          try {
            found = await Promise.all(ids.map((id) => s.commands.load_secret(id)));
          } catch {
            continue;  // an entry deleted between the keyring's search and its read
          }
          if (found.every((e) => e === null)) break;
        }
        return found;
      },
      [pg.id, mongo.id, dynamo.id, mssql.id],
    );
    assert.deepEqual(entries, [null, null, null, null]);
    await page.close();
    await program.stop();
  });

  it('keeps an unreadable connections.json aside, writes a fresh list and says where the old file went', async () => {
    const home = tempDir('config-damaged');
    // The settings store's folder under XDG_CONFIG_HOME: the application's identifier.
    const folder = join(home, 'com.quenfel.quenfeldb');
    mkdirSync(folder, { recursive: true });
    const damaged = '{"saved_connections": [{"id": "lost", "name": "half written"';
    writeFileSync(join(folder, 'connections.json'), damaged, { mode: 0o600 });
    const a = { id: `e2e-a-${suffix}`, name: 'a', driver: 'sqlite', host: '', port: 0, username: '', password: '', filePath: '/tmp/a.db' };
    const b = { ...a, id: `e2e-b-${suffix}`, name: 'b' };
    try {
      let program = await startProgram(home);
      let { page, problems } = await openPage(browser.context, program.url);
      assert.deepEqual(await stores(page, (s) => s.connection.getState().saved), []);
      assert.equal(await page.locator('.notice-banner').count(), 0);

      await stores(page, (s, list) => list.forEach((p) => s.connection.getState().addSaved(p)), [a, b]);
      const banner = page.locator('.notice-banner');
      await banner.waitFor({ state: 'visible' });
      const aside = readdirSync(folder).filter((n) => n.startsWith('connections.json.unreadable-'));
      assert.equal(aside.length, 1);
      assert.equal(readFileSync(join(folder, aside[0]), 'utf8'), damaged);
      assert.ok((await banner.textContent()).includes(join(folder, aside[0])), await banner.textContent());
      let saved = null;
      for (let i = 0; i < 100 && !saved?.includes(b.id); i++) {
        await new Promise((r) => setTimeout(r, 50));
        saved = readFileSync(join(folder, 'connections.json'), 'utf8');
      }
      assert.deepEqual(JSON.parse(saved).saved_connections, [a, b]);
      // Only the failed opening shows on the console (its refused call and the load error); no write failed.
      const expected = ['console: Failed to load connections:', 'console: Failed to load resource:'];
      assert.deepEqual(
        problems.filter((p) => !expected.some((e) => p.startsWith(e))),
        [],
      );
      await page.locator('button[aria-label="Dismiss notice"]').click();
      assert.equal(await banner.count(), 0);
      await page.close();
      await program.stop();

      program = await startProgram(home);
      ({ page } = await openPage(browser.context, program.url));
      const back = await stores(page, async (s) => {
        await s.connection.getState().hydrate();
        return s.connection.getState().saved;
      });
      assert.deepEqual(back, [a, b]);
      assert.equal(await page.locator('.notice-banner').count(), 0);
      await page.close();
      await program.stop();
    } finally {
      rmSync(home, { recursive: true, force: true });
    }
  });
});
