// The connection list and dialog against the real program, PostgreSQL, MariaDB,
// SQLite and a Secret Service. scripts/test.d/frontend.sh runs it inside a
// private keyring session; scripts/test starts the servers and sets QDB_PG_* and QDB_MYSQL_*.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdirSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { after, afterEach, before, describe, it } from 'node:test';
import { openPage, startBrowser, startProgram, tempDir } from './harness.mjs';

const ARTIFACTS = resolve(dirname(fileURLToPath(import.meta.url)), '../../build/artifacts');
const ORACLE_REFUSAL =
  'Database error: Oracle support is not available in this build. Oracle requires the Oracle Instant Client (OCI), ' +
  'a proprietary native library that must be installed separately. This feature may be added in a future release.';

function required(name) {
  const value = process.env[name];
  assert.ok(value, `${name} names a test server; scripts/test sets it`);
  return value;
}
const pg = {
  host: required('QDB_PG_HOST'),
  port: required('QDB_PG_PORT'),
  user: required('QDB_PG_USER'),
  password: required('QDB_PG_PASSWORD'),
};
const maria = {
  host: required('QDB_MYSQL_HOST'),
  port: required('QDB_MYSQL_PORT'),
  user: required('QDB_MYSQL_USER'),
  password: required('QDB_MYSQL_PASSWORD'),
};

let configHome;
let work;
let browser;
let program;
let page;
let problems;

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

/** The saved-connections file once `ready` holds for its text. */
async function connectionsFile(ready) {
  for (let i = 0; i < 200; i++) {
    const path = findFile(configHome, 'connections.json');
    const text = path ? readFileSync(path, 'utf8') : '';
    if (text && ready(text)) return text;
    await new Promise((r) => setTimeout(r, 50));
  }
  assert.fail('connections.json never reached the expected content');
}

const store = (fn, arg) =>
  page.evaluate(([source, a]) => new Function('s', 'a', `return (${source})(s, a)`)(window.__quenfeldbStores, a), [
    fn.toString(),
    arg,
  ]);
const saved = () => store((s) => s.connection.getState().saved);
const savedNamed = async (name) => (await saved()).find((p) => p.name === name);

const row = (name) => page.locator('.conn-row').filter({ has: page.getByText(name, { exact: true }) });
const rowAction = async (name, title) => {
  await row(name).hover();
  await row(name).locator(`button[title="${title}"]`).click();
};
const dialog = () => page.locator('.conn-dialog');
const kindButton = (label) => page.locator('.driver-button').filter({ hasText: new RegExp(`^${label}$`) });

async function openNew() {
  await page.locator('button[title="New Connection"]').click();
  await dialog().waitFor();
}

/** Creates a profile through the dialog; `fill` completes the kind's fields. */
async function createProfile(kind, name, { group, fill } = {}) {
  await openNew();
  await kindButton(kind).click();
  await page.fill('#conn-name', name);
  if (group) await page.fill('#conn-group', group);
  if (fill) await fill();
  await page.getByRole('button', { name: 'Save Connection' }).click();
  await dialog().waitFor({ state: 'detached' });
}

const fillPg = (password = pg.password) => async () => {
  await page.fill('#conn-host', pg.host);
  await page.fill('#conn-port', pg.port);
  await page.fill('#conn-username', pg.user);
  await page.fill('#conn-password', password);
  // The new form's database is the empty text, which the server reads as the user's own database.
  await page.fill('#conn-database', 'postgres');
};

async function testResult() {
  await page.getByRole('button', { name: 'Test Connection' }).click();
  const box = page.locator('.dlg-test-result');
  await box.waitFor();
  await page.getByRole('button', { name: 'Test Connection' }).waitFor();
  return { ok: await box.evaluate((e) => e.classList.contains('ok')), text: await box.textContent() };
}

async function centre(selector) {
  const box = await page.locator(selector).boundingBox();
  return [box.x + box.width / 2, box.y + 10];
}

/** A screenshot once every animation that ends has ended. */
async function screenshot(name) {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.effect?.getTiming().iterations === Infinity || a.playState === 'finished'),
  );
  await page.screenshot({ path: join(ARTIFACTS, name) });
}

async function removeAll() {
  for (const p of await saved()) await rowAction(p.name, 'Remove');
  await page.getByText('No connections', { exact: true }).waitFor();
}

before(async () => {
  configHome = tempDir('config');
  work = tempDir('work');
  mkdirSync(ARTIFACTS, { recursive: true });
  browser = await startBrowser();
  program = await startProgram(configHome);
  ({ page, problems } = await openPage(browser.context, program.url));
  await page.setViewportSize({ width: 1280, height: 800 });
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(program.url).origin });
});

// A failed case must not leave its dialog over the next one.
afterEach(async () => {
  if (await dialog().count()) await page.getByRole('button', { name: 'Cancel' }).click();
});

after(async () => {
  await browser?.close();
  await program?.stop();
  rmSync(configHome, { recursive: true, force: true });
  rmSync(work, { recursive: true, force: true });
});

describe('connection dialog', () => {
  it('opens with the name focused, has no keys of its own and closes from the veil only', async () => {
    await openNew();
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'conn-name');
    assert.equal(await page.locator('.dialog-title').textContent(), 'New Connection');
    await page.fill('#conn-name', 'typed');
    await page.keyboard.press('Enter');
    await page.keyboard.press('Escape');
    assert.equal(await dialog().count(), 1);
    assert.deepEqual(await saved(), []);
    // A press inside the panel keeps it; one on the veil cancels.
    await page.mouse.click(...(await centre('.dialog-body')));
    assert.equal(await dialog().count(), 1);
    await page.mouse.click(5, 700);
    assert.equal(await dialog().count(), 0);
    assert.deepEqual(await saved(), []);
  });

  it('shows the back end answer for good and bad PostgreSQL and MariaDB settings, and the Oracle refusal', async () => {
    await openNew();
    await kindButton('PostgreSQL').click();
    await fillPg()();
    assert.deepEqual(await testResult(), { ok: true, text: 'Connection successful' });

    await page.fill('#conn-password', 'not the password');
    const refused = await testResult();
    const config = await store((s) => s.connection.getState().saved); // nothing saved by a test
    assert.deepEqual(config, []);
    const direct = await store(
      (s, c) => s.commands.test_connection(c).then(String, String),
      {
        id: 'probe', name: '', driver: 'postgres', host: pg.host, port: Number(pg.port), username: pg.user,
        password: 'not the password', database: 'postgres',
      },
    );
    assert.deepEqual(refused, { ok: false, text: direct });
    assert.match(refused.text, /^Database error: /);
    await page.locator('.dlg-test-result').scrollIntoViewIfNeeded();
    await screenshot('connection-dialog-test-failed.png');

    await page.fill('#conn-port', '70000');
    const bridge = await testResult();
    assert.equal(bridge.ok, false);
    assert.match(bridge.text, /^invalid args `config` for command `test_connection`: .*70000/);

    await kindButton('MariaDB').click();
    assert.equal(await page.locator('.dlg-test-result').count(), 0, 'a change of kind clears the result');
    await page.fill('#conn-host', maria.host);
    await page.fill('#conn-port', maria.port);
    await page.fill('#conn-username', maria.user);
    await page.fill('#conn-password', maria.password);
    await page.fill('#conn-database', '');
    assert.deepEqual(await testResult(), { ok: true, text: 'Connection successful' });

    await kindButton('Oracle').click();
    assert.deepEqual(await testResult(), { ok: false, text: ORACLE_REFUSAL });
    // No name: the test works, saving does not.
    await page.fill('#conn-name', '   ');
    assert.equal(await page.getByRole('button', { name: 'Save Connection' }).isDisabled(), true);
    await page.getByRole('button', { name: 'Cancel' }).click();
    assert.deepEqual(await saved(), []);
  });
});

/** The tests' MongoDB peer with one user who lives in admin only, as most MongoDB users do. */
async function startAdminPeer(user, password) {
  const script = resolve(dirname(fileURLToPath(import.meta.url)), '../../backend/tests/db/mongo/peer/peer.mjs');
  const child = spawn(process.execPath, [script, '--port', '0', '--user', user, '--user-db', 'admin'], {
    env: { ...process.env, QDB_MONGO_PEER_PASSWORD: password },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const lines = createInterface({ input: child.stdout });
  const port = await new Promise((resolvePort, reject) => {
    child.once('exit', () => reject(new Error('the MongoDB peer did not start')));
    lines.on('line', (line) => line.startsWith('listening ') && resolvePort(Number(line.slice(10))));
  });
  return { port, stop: () => child.kill('SIGTERM') };
}

describe('MongoDB log-in', () => {
  const user = 'shop owner';
  const password = 'p@ss:w/rd';
  let peer;
  before(async () => {
    peer = await startAdminPeer(user, password);
  });
  after(() => peer?.stop());

  const fields = (values) => async () => {
    await page.fill('#conn-mongo-hosts', `127.0.0.1:${peer.port}`);
    await page.fill('#conn-mongo-username', user);
    await page.fill('#conn-mongo-password', password);
    for (const [selector, value] of Object.entries(values)) {
      if (selector === '#conn-mongo-mechanism') await page.selectOption(selector, value);
      else await page.fill(selector, value);
    }
  };
  const typed = (uri, { throughFields = false } = {}) => async () => {
    await page.getByRole('button', { name: 'Connection String' }).click();
    await page.fill('#conn-mongo-uri', uri(`${encodeURIComponent(user)}:${encodeURIComponent(password)}@127.0.0.1:${peer.port}`));
    if (!throughFields) return;
    await page.getByRole('button', { name: 'Fill In Fields' }).click();
    await page.getByRole('button', { name: 'Connection String' }).click();
  };
  const ok = { ok: true, text: 'Connection successful' };

  // The Auth Source field keeps its "admin" unless a case types another.
  for (const [what, fill, expected] of [
    ['fields with a default database and the Auth Source left as it opens', fields({ '#conn-mongo-database': 'shop' }), ok],
    ['fields without a database, admin typed and a mechanism chosen',
      fields({ '#conn-mongo-auth-source': 'admin', '#conn-mongo-mechanism': 'SCRAM-SHA-256' }), ok],
    ['fields naming the wrong auth source', fields({ '#conn-mongo-database': 'shop', '#conn-mongo-auth-source': 'shop' }), null],
    ['a typed URI with authSource=admin', typed((a) => `mongodb://${a}/shop?authSource=admin`), ok],
    ['a typed URI with authSource=admin, through the fields and back', typed((a) => `mongodb://${a}/shop?authSource=admin`, { throughFields: true }), ok],
    ['a typed URI that logs in at its database', typed((a) => `mongodb://${a}/shop`, { throughFields: true }), null],
  ]) {
    it(`${what}: ${expected ? 'logs in' : 'is refused'}`, async () => {
      await openNew();
      await kindButton('MongoDB').click();
      await fill();
      const result = await testResult();
      if (expected) assert.deepEqual(result, expected);
      else assert.deepEqual([result.ok, /Authentication failed/.test(result.text)], [false, true], result.text);
      await page.getByRole('button', { name: 'Cancel' }).click();
    });
  }
});

describe('connection list', () => {
  it('saves, groups, edits and removes a profile of every kind', async () => {
    const kinds = [
      ['MySQL', 'mysql', 3306, 'root'],
      ['MariaDB', 'mariadb', 3306, 'root'],
      ['PostgreSQL', 'postgres', 5432, 'postgres'],
      ['CockroachDB', 'cockroachdb', 26257, 'root'],
      ['TiDB', 'tidb', 4000, 'root'],
      ['MongoDB', 'mongodb', 27017, ''],
      ['Redis', 'redis', 6379, ''],
      ['DynamoDB', 'dynamodb', 0, ''],
      ['SQL Server', 'sqlserver', 1433, 'sa'],
      ['Oracle', 'oracle', 1521, 'system'],
      ['SQLite', 'sqlite', 0, ''],
    ];
    const groups = ['', ' Prod ', 'Dev'];
    for (const [i, [label]] of kinds.entries()) {
      await createProfile(label, `${label} profile`, { group: groups[i % 3] });
    }
    const list = await saved();
    assert.deepEqual(
      list.map((p) => [p.name, p.driver, p.port, p.username, p.group]),
      kinds.map(([label, driver, port, username], i) => [`${label} profile`, driver, port, username, groups[i % 3] || undefined]),
    );
    assert.equal(new Set(list.map((p) => p.id)).size, 11);
    assert.ok(list.every((p) => /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/.test(p.id)));

    // Ungrouped rows first, then the groups in the order their labels first occur.
    const order = await page.locator('.conn-list').evaluate((el) =>
      [...el.querySelectorAll('.conn-name, .conn-group-label')].map((e) =>
        e.classList.contains('conn-group-label') ? `[${e.textContent}]` : e.textContent,
      ),
    );
    const names = (g) => kinds.filter((_, i) => i % 3 === g).map(([label]) => `${label} profile`);
    assert.deepEqual(order, [...names(0), '[Prod]', ...names(1), '[Dev]', ...names(2)]);
    assert.equal(await page.locator('.conn-group-header').first().locator('.conn-group-count').textContent(), '4');
    await page.locator('.conn-group-header').first().click();
    assert.equal(await row('MariaDB profile').count(), 0);
    await page.locator('.conn-group-header').first().click();
    assert.equal(await row('MariaDB profile').count(), 1);
    assert.equal(await row('DynamoDB profile').locator('.conn-address').textContent(), 'localhost:0 / us-east-1');

    // Editing keeps the id and the place.
    const before = await savedNamed('PostgreSQL profile');
    await rowAction('PostgreSQL profile', 'Edit');
    assert.equal(await page.locator('.dialog-title').textContent(), 'Edit Connection');
    assert.equal(await page.inputValue('#conn-name'), 'PostgreSQL profile');
    await page.fill('#conn-name', 'Renamed');
    await page.fill('#conn-port', '');
    await page.getByRole('button', { name: 'Save Changes' }).click();
    const edited = await saved();
    assert.equal(edited[2].id, before.id);
    assert.deepEqual([edited[2].name, edited[2].port], ['Renamed', 0]);

    await removeAll();
    const file = await connectionsFile((t) => JSON.parse(t).saved_connections.length === 0);
    assert.deepEqual(JSON.parse(file).saved_connections, []);
  });

  it('shows what the DynamoDB endpoint stores and drops a MongoDB URI on a change of kind', async () => {
    await openNew();
    await kindButton('MongoDB').click();
    await page.getByRole('button', { name: 'Connection String' }).click();
    await page.fill('#conn-mongo-uri', 'mongodb://app:secret@db:27017/shop');
    await kindButton('DynamoDB').click();
    assert.equal(await page.inputValue('#conn-session-token'), '', 'the URI is not a session token');
    assert.equal(await page.inputValue('#conn-host'), 'localhost');
    assert.equal(await page.inputValue('input[aria-label="Endpoint port"]'), '8000');
    await page.fill('#conn-host', 'dynamodb.eu-west-1.amazonaws.com');
    assert.equal(await page.inputValue('#conn-host'), 'dynamodb.eu-west-1.amazonaws.com');
    await page.fill('#conn-host', '');
    assert.equal(await page.inputValue('#conn-host'), '');
    await page.fill('#conn-name', 'dyn');
    await page.getByRole('button', { name: 'Save Connection' }).click();
    const dyn = await savedNamed('dyn');
    assert.equal(dyn.host, 'amazonaws.com');
    assert.equal('connectionString' in dyn, false);
    await removeAll();
  });

  it('connects SQLite and PostgreSQL from the list with their open state and latency, and keeps failed connects per row', async () => {
    await createProfile('SQLite', 'Local file', {
      fill: () => page.fill('#conn-file-path', join(work, 'local.sqlite')),
    });
    await createProfile('PostgreSQL', 'Warehouse', { group: 'Prod', fill: fillPg() });
    await createProfile('PostgreSQL', 'Bad login', { group: 'Prod', fill: fillPg('wrong one') });
    await createProfile('PostgreSQL', 'Bad login 2', { group: 'Prod', fill: fillPg('wrong two') });

    await row('Local file').locator('.conn-text').click();
    await row('Local file').locator('.latency-badge').waitFor();
    assert.match(await row('Local file').locator('.latency-badge').textContent(), /^\d+ms$/);
    assert.equal(await row('Local file').evaluate((e) => e.className), 'conn-row focused');
    await page.locator('.tab-title', { hasText: 'Query - Local file' }).waitFor();

    await rowAction('Warehouse', 'Connect');
    await row('Warehouse').locator('.latency-badge').waitFor();
    assert.equal(await row('Warehouse').evaluate((e) => e.className), 'conn-row focused');
    assert.equal(await row('Local file').evaluate((e) => e.className), 'conn-row open');
    assert.equal(await row('Local file').locator('.conn-open-dot').count(), 1);

    // Two connects failing at once each keep their own text on their own row.
    await row('Bad login').locator('.conn-text').click();
    await row('Bad login 2').locator('.conn-text').click();
    const errorOf = (name) => row(name).locator('.conn-connect-error');
    await errorOf('Bad login').waitFor();
    await errorOf('Bad login 2').waitFor();
    const direct = await store((s, id) => {
      const p = s.connection.getState().saved.find((x) => x.id === id);
      return s.commands.test_connection(p).then(String, String);
    }, (await savedNamed('Bad login')).id);
    assert.equal(await errorOf('Bad login').textContent(), direct);
    assert.match(direct, /^Database error: /);
    assert.equal(await row('Bad login').evaluate((e) => e.className), 'conn-row closed');

    // A secret write that fails after the dialog closed shows on its row.
    const warehouse = await savedNamed('Warehouse');
    await store((s, id) => s.connection.setState({ secretWriteErrors: { [id]: 'Database error: keyring locked' } }), warehouse.id);
    assert.equal(
      await row('Warehouse').locator('.conn-secret-error').textContent(),
      'Credentials not stored: Database error: keyring locked',
    );
    await store((s) => s.connection.setState({ secretWriteErrors: {} }));

    await page.locator('.conn-list').evaluate((e) => {
      e.scrollTop = 0;
    });
    await row('Warehouse').hover();
    await screenshot('connection-list.png');

    await rowAction('Warehouse', 'Disconnect');
    assert.equal(await row('Warehouse').evaluate((e) => e.className), 'conn-row closed');
    assert.equal(await row('Local file').evaluate((e) => e.className), 'conn-row focused');
    await rowAction('Local file', 'Remove');
    await row('Local file').waitFor({ state: 'detached' });
    assert.deepEqual(await store((s) => s.connection.getState().activeIds), []);
    // With no connection open the home screen takes the main area; the tab itself stays.
    assert.deepEqual(
      await store((s) => s.tabs.getState().tabs.map((t) => t.title)).then((titles) => titles.filter((t) => t === 'Query - Local file')),
      ['Query - Local file'],
      'tabs stay open',
    );
    await removeAll();
  });

  it('masks, copies and round-trips a MongoDB URI', async () => {
    const uri = 'mongodb://app:p@ss:w0rd@db1.example.net:27018,db2.example.net:27019/shop?replicaSet=rs0&retryWrites=true';
    await createProfile('MongoDB', 'Docs', {
      fill: async () => {
        await page.getByRole('button', { name: 'Connection String' }).click();
        await page.fill('#conn-mongo-uri', uri);
      },
    });
    const docs = await savedNamed('Docs');
    assert.deepEqual(
      [docs.host, docs.port, docs.username, docs.password, docs.database, docs.connectionString],
      ['db1.example.net', 27018, 'app', 'p@ss:w0rd', 'shop', uri],
    );
    assert.equal(await row('Docs').locator('.conn-uri').textContent(), 'mongodb://***:***@db1.example.net:27018,db2.exam\u2026');

    await rowAction('Docs', 'Edit');
    const area = page.locator('#conn-mongo-uri');
    assert.equal(await area.inputValue(), 'mongodb://***:***@db1.example.net:27018,db2.example.net:27019/shop?replicaSet=rs0&retryWrites=true');
    assert.equal(await area.getAttribute('readonly'), '');
    await page.getByRole('button', { name: 'Copy URI' }).click();
    await page.getByRole('button', { name: 'Copied!' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), uri);
    await page.getByRole('button', { name: 'Reveal' }).click();
    assert.equal(await area.inputValue(), uri);

    await page.getByRole('button', { name: 'Fill In Fields' }).click();
    assert.deepEqual(
      await Promise.all(['#conn-mongo-hosts', '#conn-mongo-username', '#conn-mongo-password', '#conn-mongo-database'].map((s) => page.inputValue(s))),
      ['db1.example.net:27018,db2.example.net:27019', 'app', 'p@ss:w0rd', 'shop'],
    );
    const built = 'mongodb://app:p%40ss%3Aw0rd@db1.example.net:27018,db2.example.net:27019/shop?replicaSet=rs0';
    assert.equal(await page.locator('.mongo-generated-uri').textContent(), 'mongodb://***:***@db1.example.net:27018,db2.example.net:27019/shop?replicaSet=rs0');
    await page.locator('.mongo-generated').getByRole('button', { name: /^Cop/ }).click();
    await page.locator('.mongo-generated').getByRole('button', { name: 'Copied' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), built);
    await page.getByRole('button', { name: 'Connection String' }).click();
    assert.equal(await area.inputValue(), built, 'the unknown option is gone');

    // A cleared default database is saved cleared; the log-in stays where the typed URI put it.
    await page.getByRole('button', { name: 'Fill In Fields' }).click();
    await page.fill('#conn-mongo-database', '');
    await page.locator('.mongo-generated').scrollIntoViewIfNeeded();
    await screenshot('connection-dialog-mongodb.png');
    await page.getByRole('button', { name: 'Save Changes' }).click();
    const after = await savedNamed('Docs');
    assert.equal('database' in after, false);
    assert.equal(after.connectionString, 'mongodb://app:p%40ss%3Aw0rd@db1.example.net:27018,db2.example.net:27019/?authSource=shop&replicaSet=rs0');
    await removeAll();
  });

  it('keeps secrets out of connections.json and brings them back after a restart', async () => {
    await createProfile('PostgreSQL', 'Warehouse', { fill: fillPg() });
    await createProfile('MongoDB', 'Docs', {
      fill: async () => {
        await page.fill('#conn-mongo-username', 'app');
        await page.fill('#conn-mongo-password', 'mongo-secret');
      },
    });
    await createProfile('DynamoDB', 'Tables', {
      fill: async () => {
        await page.fill('#conn-username', 'AKIDEXAMPLE');
        await page.fill('#conn-password', 'aws-secret');
        await page.fill('#conn-session-token', 'session-secret');
      },
    });
    const before = await saved();
    const file = await connectionsFile((t) => before.every((p) => t.includes(p.id)));
    for (const secret of [pg.password, 'mongo-secret', 'aws-secret', 'session-secret']) {
      assert.equal(file.includes(secret), false, 'the file holds no secret');
    }
    assert.deepEqual(await store((s) => s.connection.getState().secretWriteErrors), {});

    await openNew();
    await screenshot('connection-dialog.png');
    await page.getByRole('button', { name: 'Cancel' }).click();

    await page.close();
    await program.stop();
    program = await startProgram(configHome);
    ({ page, problems } = await openPage(browser.context, program.url));
    await page.setViewportSize({ width: 1280, height: 800 });
    await row('Warehouse').waitFor();
    assert.deepEqual(await saved(), before);
    await rowAction('Warehouse', 'Edit');
    assert.equal(await page.inputValue('#conn-password'), pg.password);
    await page.getByRole('button', { name: 'Cancel' }).click();
    await row('Warehouse').locator('.conn-text').click();
    await row('Warehouse').locator('.latency-badge').waitFor();
    assert.deepEqual(problems, []);
  });
});
