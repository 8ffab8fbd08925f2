import { describe, expect, it } from 'vitest';
import { buildMongoUri, defaultMongoFields, parseMongoUri, type MongoUriFields } from './mongoUri';

const fields = (extra: Partial<MongoUriFields>): MongoUriFields => ({ ...defaultMongoFields, ...extra });

describe('parsing a MongoDB URI', () => {
  it.each<[string, string, Partial<MongoUriFields>]>([
    ['the empty text', '', { ...defaultMongoFields }],
    ['encoded reserved characters, several hosts and options',
      'mongodb://us%40er:pa%3Ass@h1:27017,h2:27018/my%20db?replicaSet=rs0&tls=true',
      { username: 'us@er', password: 'pa:ss', hosts: 'h1:27017,h2:27018', database: 'my db', replicaSet: 'rs0', tls: true }],
    ['a user without a password', 'mongodb://user@host', { username: 'user', password: '', hosts: 'host' }],
    ['raw "@" and ":" in the password: the last "@" ends the credentials',
      'mongodb://u:p@s:s@host/db', { username: 'u', password: 'p@s:s', hosts: 'host', database: 'db' }],
    ['an "@" in an option value also ends the credentials',
      'mongodb://u:p@h/db?appName=a@b', { username: 'u', password: 'p@h/db?appName=a', hosts: 'b' }],
    ['ssl and tlsInsecure', 'mongodb://h?ssl=true&tlsInsecure=true', { tls: true, tlsAllowInvalid: true }],
    ['TRUE and 1 are not true', 'mongodb://h?tls=TRUE&tlsAllowInvalidCertificates=1', { tls: false, tlsAllowInvalid: false }],
    ['an SRV URI has TLS on', 'mongodb+srv://u:p@cluster0.example.net/app',
      { scheme: 'mongodb+srv://', hosts: 'cluster0.example.net', tls: true, database: 'app' }],
    ['options with their defaults', 'mongodb://h/?authSource=x&authMechanism=SCRAM-SHA-256',
      { database: '', authSource: 'x', authMechanism: 'SCRAM-SHA-256' }],
    ['a repeated option counts once, the first', 'mongodb://h?replicaSet=a&replicaSet=b', { replicaSet: 'a' }],
    ['option values: "+" is a space, a bad "%" stays', 'mongodb://h?replicaSet=r+s%zz', { replicaSet: 'r s%zz' }],
    ['an upper-case scheme', 'MONGODB://h1:1', { scheme: 'mongodb://', hosts: 'h1:1' }],
    ['an empty host list', 'mongodb:///db', { hosts: 'localhost:27017', database: 'db' }],
  ])('%s', (_name, uri, expected) => {
    expect(parseMongoUri(uri)).toMatchObject(expected);
  });

  // Cutting ten characters off a text without a scheme would name another host.
  it.each<[string, Partial<MongoUriFields>]>([
    ['db.example.com:27017', { scheme: 'mongodb://', hosts: 'db.example.com:27017' }],
    ['h1:1,h2:2/app', { hosts: 'h1:1,h2:2', database: 'app' }],
    ['u:p@h1:1?replicaSet=rs0', { username: 'u', password: 'p', hosts: 'h1:1', replicaSet: 'rs0' }],
  ])('a text without a scheme is read whole: %s', (uri, expected) => {
    expect(parseMongoUri(uri)).toMatchObject(expected);
  });

  it.each([
    'mongodb://u%zz:p@h', 'mongodb://u:%E0%A4@h', 'mongodb://h/%', 'mongodb://h/db%2',
  ])('a malformed percent sequence in %s gives the empty record', (uri) => {
    expect(parseMongoUri(uri)).toEqual({});
  });

  it('reads invalid bytes of an option as U+FFFD', () => {
    expect(parseMongoUri('mongodb://h?replicaSet=%E0%A4').replicaSet).toBe('\uFFFD');
  });
});

describe('building a MongoDB URI', () => {
  it.each<[string, Partial<MongoUriFields>, string]>([
    ['the defaults', {}, 'mongodb://localhost:27017'],
    ['reserved characters encoded', { username: 'a@b:c', password: 'p/w?#%', database: 'my db', hosts: 'h' },
      'mongodb://a%40b%3Ac:p%2Fw%3F%23%25@h/my%20db?authSource=admin'],
    ['a user with an empty password', { username: 'user', hosts: 'host' }, 'mongodb://user:@host'],
    ['a password without a user is not written', { password: 'p', hosts: 'h' }, 'mongodb://h'],
    ['an empty host list', { hosts: '' }, 'mongodb://localhost:27017'],
    ['options in their order, after a "/" without a database',
      { hosts: 'db1:27017', authSource: 'users', authMechanism: 'SCRAM-SHA-256', replicaSet: 'r s', tls: true, tlsAllowInvalid: true },
      'mongodb://db1:27017/?authSource=users&authMechanism=SCRAM-SHA-256&replicaSet=r%20s&tls=true&tlsAllowInvalidCertificates=true'],
    ['an authentication database', { hosts: 'db1:27017', authSource: 'users' }, 'mongodb://db1:27017/?authSource=users'],
    ['defaults of options are not written', { hosts: 'h', authSource: 'admin', authMechanism: 'Default' }, 'mongodb://h'],
    ['empty options are not written', { hosts: 'h', authSource: '', authMechanism: '' }, 'mongodb://h'],
    ['the mechanism unencoded, None included', { hosts: 'h', authMechanism: 'None' }, 'mongodb://h/?authMechanism=None'],
    ['SRV writes no TLS option', { scheme: 'mongodb+srv://', hosts: 'c.example.net', tls: true, tlsAllowInvalid: true },
      'mongodb+srv://c.example.net'],
    ['a lone surrogate as U+FFFD', { username: 'u\uD800', hosts: 'h' }, 'mongodb://u%EF%BF%BD:@h'],
    ['an X.509 subject without a password, which libmongoc would refuse',
      { username: 'CN=app,O=x', hosts: 'h', authMechanism: 'MONGODB-X509' }, 'mongodb://CN%3Dapp%2CO%3Dx@h/?authMechanism=MONGODB-X509'],
    ['an X.509 subject with a password keeps it, for libmongoc to refuse in its words',
      { username: 'CN=app', password: 'p', hosts: 'h', authMechanism: 'MONGODB-X509' }, 'mongodb://CN%3Dapp:p@h/?authMechanism=MONGODB-X509'],
  ])('%s', (_name, extra, uri) => {
    expect(buildMongoUri(fields(extra))).toBe(uri);
  });
});

describe('round trips', () => {
  it.each<[string, Partial<MongoUriFields>]>([
    ['credentials, hosts, database and options',
      { username: 'us@er', password: 'pa:ss', hosts: 'h1:27017,h2:27018', database: 'my db', replicaSet: 'rs0', tls: true }],
    ['unicode and every reserved character',
      { username: 'ü ser', password: ":/?#[]@!$&'()*+,;=% ", database: 'd/b?', authSource: 'a&b=c' }],
    ['TLS with invalid certificates', { tls: true, tlsAllowInvalid: true, authMechanism: 'GSSAPI', authSource: '$external' }],
    ['SRV', { scheme: 'mongodb+srv://', hosts: 'cluster0.example.net', tls: true, username: 'app', password: 'x' }],
  ])('fields to URI to fields: %s', (_name, extra) => {
    const record = fields(extra);
    expect(parseMongoUri(buildMongoUri(record))).toEqual(record);
  });

  it.each([
    'mongodb://us%40er:pa%3Ass@h1:27017,h2:27018/my%20db?replicaSet=rs0&tls=true',
    'mongodb://db1:27017/?authSource=users',
    'mongodb+srv://app:x@cluster0.example.net/app',
  ])('URI to fields to URI: %s', (uri) => {
    expect(buildMongoUri(fields(parseMongoUri(uri)))).toBe(uri);
  });

  it.each<[string, string]>([
    ['mongodb://user@host', 'mongodb://user:@host'],
    ['mongodb://h?authSource=x', 'mongodb://h/?authSource=x'],
    ['mongodb://h/db?retryWrites=true&w=majority&authSource=admin', 'mongodb://h/db?authSource=admin'],
    ['mongodb://h?ssl=true&tlsInsecure=true', 'mongodb://h/?tls=true&tlsAllowInvalidCertificates=true'],
    ['mongodb+srv://c.example.net/?tlsAllowInvalidCertificates=true', 'mongodb+srv://c.example.net'],
  ])('%s comes back as %s', (uri, rebuilt) => {
    expect(buildMongoUri(fields(parseMongoUri(uri)))).toBe(rebuilt);
  });
});

// Without authSource the server logs in at the URI's database when it names
// one, else at admin; GSSAPI and X.509 always at $external, PLAIN without a
// database too.
describe('where the log-in takes place', () => {
  it.each<[string, string]>([
    ['mongodb://u:p@h/shop', 'shop'],
    ['mongodb://u:p@h', 'admin'],
    ['mongodb://u:p@h/', 'admin'],
    ['mongodb://u:p@h/shop?authSource=admin', 'admin'],
    ['mongodb://u@h/shop?authMechanism=MONGODB-X509', '$external'],
    ['mongodb://u:p@h/shop?authMechanism=GSSAPI', '$external'],
    ['mongodb://u:p@h/?authMechanism=PLAIN', '$external'],
    ['mongodb://u:p@h/ldap?authMechanism=PLAIN', 'ldap'],
  ])('%s logs in at %s', (uri, source) => {
    expect(parseMongoUri(uri).authSource).toBe(source);
  });

  it.each<[string, Partial<MongoUriFields>, string]>([
    ['admin with a default database', { database: 'shop', authSource: 'admin' }, 'mongodb://h/shop?authSource=admin'],
    ['an empty field stands for its placeholder, admin', { database: 'shop', authSource: '' }, 'mongodb://h/shop?authSource=admin'],
    ['the default database itself', { database: 'shop', authSource: 'shop' }, 'mongodb://h/shop'],
    ['admin without a database', { authSource: 'admin' }, 'mongodb://h'],
    ['another database without a default one', { authSource: 'users' }, 'mongodb://h/?authSource=users'],
    ['X.509 with the default admin', { database: 'shop', authMechanism: 'MONGODB-X509' }, 'mongodb://h/shop?authMechanism=MONGODB-X509'],
    ['PLAIN at admin', { authMechanism: 'PLAIN' }, 'mongodb://h/?authSource=admin&authMechanism=PLAIN'],
    ['PLAIN at $external', { authMechanism: 'PLAIN', authSource: '$external' }, 'mongodb://h/?authMechanism=PLAIN'],
  ])('%s', (_name, extra, uri) => {
    const record = fields({ hosts: 'h', ...extra });
    expect(buildMongoUri(record)).toBe(uri);
    expect(buildMongoUri(fields(parseMongoUri(uri)))).toBe(uri);
  });

  it.each([
    'mongodb://u:p@h/shop',
    'mongodb://u:p@h/shop?authSource=admin',
    'mongodb://u:p@h/?authSource=shop',
    'mongodb://h/shop?authMechanism=MONGODB-X509',
    'mongodb://u:p@h/?authSource=admin&authMechanism=PLAIN',
    'mongodb://u:p@h/?authMechanism=PLAIN',
  ])('a typed %s comes back as typed', (uri) => {
    expect(buildMongoUri(fields(parseMongoUri(uri)))).toBe(uri);
  });

  it('keeps the log-in where a typed URI put it when its database is cleared', () => {
    const typed = fields(parseMongoUri('mongodb://u:p@h/shop'));
    expect(buildMongoUri({ ...typed, database: '' })).toBe('mongodb://u:p@h/?authSource=shop');
  });
});
