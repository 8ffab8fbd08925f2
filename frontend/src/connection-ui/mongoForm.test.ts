import { describe, expect, it } from 'vitest';
import type { ConnectionConfig } from '../stores/types';
import { copyText, firstHost, initialPanel, mongoConfig, switchToForm, switchToUri, type MongoPanelState } from './mongoForm';
import { defaultMongoFields, type MongoUriFields } from './mongoUri';

const form: ConnectionConfig = {
  id: 'p1', name: 'docs', group: 'g', driver: 'mongodb', host: 'old', port: 1, username: 'old', password: 'old', database: 'olddb',
};
const uriMode = (connectionString: string | undefined): [ConnectionConfig, MongoPanelState] => [
  connectionString === undefined ? form : { ...form, connectionString },
  { mode: 'uri', fields: { ...defaultMongoFields } },
];
const formMode = (fields: Partial<MongoUriFields>): MongoPanelState => ({ mode: 'form', fields: { ...defaultMongoFields, ...fields } });

describe('host and port of the first host entry', () => {
  it.each<[string, string, number]>([
    ['h1:27018,h2:27019', 'h1', 27018],
    ['cluster0.example.net', 'cluster0.example.net', 27017],
    ['h:0', 'h', 27017],
    ['h:12ab', 'h', 12],
    ['h:x', 'h', 27017],
    ['h:1:2', 'h', 1],
    [':5', 'localhost', 5],
    ['', 'localhost', 27017],
    ['[::1]:27017', '[', 27017],
  ])('%s gives %s and %d', (hosts, host, port) => {
    expect(firstHost(hosts)).toEqual({ host, port });
  });
});

describe('the record tested and saved', () => {
  it.each<[string, [ConnectionConfig, MongoPanelState], Partial<ConnectionConfig>]>([
    ['a URI with several hosts', uriMode('  mongodb://u:p%40w@h1:27018,h2:27019/app?replicaSet=rs0 '),
      { host: 'h1', port: 27018, username: 'u', password: 'p@w', database: 'app',
        connectionString: 'mongodb://u:p%40w@h1:27018,h2:27019/app?replicaSet=rs0' }],
    ['an SRV URI', uriMode('mongodb+srv://c.example.net'), { host: 'c.example.net', port: 27017, username: '', password: '' }],
    ['an empty text area', uriMode(undefined), { host: 'localhost', port: 27017, connectionString: '' }],
    ['a URI that cannot be read keeps the form database', uriMode('mongodb://u%zz:p@h/x'),
      { host: 'localhost', port: 27017, username: '', password: '', database: 'olddb', connectionString: 'mongodb://u%zz:p@h/x' }],
    ['the fields', [form, formMode({ hosts: 'a:1,b:2', username: 'app', password: 'pw', database: 'shop' })],
      { host: 'a', port: 1, username: 'app', password: 'pw', database: 'shop', connectionString: 'mongodb://app:pw@a:1,b:2/shop?authSource=admin' }],
  ])('%s', (_name, [f, panel], expected) => {
    const record = mongoConfig(f, panel);
    expect(record).toMatchObject({ ...expected, id: 'p1', name: 'docs', group: 'g' });
  });

  // The cleared field is what the user saw; the earlier database must not come back.
  it.each<[string, [ConnectionConfig, MongoPanelState]]>([
    ['in fields mode', [form, formMode({ database: '' })]],
    ['in connection-string mode', uriMode('mongodb://h:27017')],
    ['in connection-string mode with a "/"', uriMode('mongodb://h:27017/?tls=true')],
  ])('a cleared default database is saved cleared %s', (_name, [f, panel]) => {
    expect(mongoConfig(f, panel)).not.toHaveProperty('database');
  });
});

describe('the panel when the dialog opens', () => {
  it.each<[string, ConnectionConfig | undefined, MongoPanelState]>([
    ['a new profile', undefined, formMode({})],
    ['another kind', { ...form, driver: 'postgres', connectionString: 'mongodb://x' }, formMode({})],
    ['a saved URI', { ...form, connectionString: ' mongodb://u:p@h:2/d ' },
      { mode: 'uri', fields: { ...defaultMongoFields, hosts: 'h:2', username: 'u', password: 'p', database: 'd', authSource: 'd' } }],
    ['a blank URI', { ...form, connectionString: '  ' },
      formMode({ hosts: 'old:1', username: 'old', password: 'old', database: 'olddb' })],
    ['no URI, no host and port 0', { ...form, host: '', port: 0, database: undefined } as unknown as ConnectionConfig,
      formMode({ hosts: 'localhost:27017', username: 'old', password: 'old' })],
  ])('%s', (_name, profile, panel) => {
    expect(initialPanel(profile)).toEqual(panel);
  });
});

describe('mode switches and copying', () => {
  it('"Connection String" rebuilds the URI from the fields, dropping unknown options', () => {
    const pasted = { ...form, connectionString: 'mongodb://h/db?retryWrites=true&w=majority' };
    const panel = switchToForm(pasted, { mode: 'uri', fields: { ...defaultMongoFields } });
    expect(panel.fields).toMatchObject({ hosts: 'h', database: 'db' });
    const [next, back] = switchToUri(pasted, panel);
    expect(next.connectionString).toBe('mongodb://h/db');
    expect(back.mode).toBe('uri');
  });

  it('"Fill In Fields" over an unreadable or blank URI keeps the fields', () => {
    const fields = { ...defaultMongoFields, hosts: 'mine:1' };
    for (const cs of ['mongodb://u%zz@h', '  ']) {
      expect(switchToForm({ ...form, connectionString: cs }, { mode: 'uri', fields }).fields).toEqual(fields);
    }
  });

  it('copies the text area in URI mode and the generated URI in fields mode', () => {
    expect(copyText({ ...form, connectionString: 'mongodb://u:p@h' }, { mode: 'uri', fields: { ...defaultMongoFields } })).toBe('mongodb://u:p@h');
    expect(copyText(form, { mode: 'uri', fields: { ...defaultMongoFields } })).toBe('');
    expect(copyText(form, formMode({ username: 'app', password: 'pw' }))).toBe('mongodb://app:pw@localhost:27017');
  });
});
