import { describe, expect, it } from 'vitest';
import { secretsOf, stripUriUserInfo, withoutSecrets, withSecrets } from './secrets';
import type { ConnectionConfig } from './types';

const base: ConnectionConfig = {
  id: 'p1', name: 'n', driver: 'postgres', host: 'localhost', port: 5432, username: 'u', password: 'pw',
};

describe('connection URI user information', () => {
  it.each([
    ['mongodb://user:pa@ss@h1:27017,h2/db?replicaSet=rs0', 'mongodb://h1:27017,h2/db?replicaSet=rs0'],
    ['mongodb+srv://u:p@cluster.example/db', 'mongodb+srv://cluster.example/db'],
    ['mongodb://h1:27017/db', 'mongodb://h1:27017/db'],
    ['no scheme u:p@h', 'no scheme u:p@h'],
  ])('%s without its credentials is %s', (uri, stripped) => {
    expect(stripUriUserInfo(uri)).toBe(stripped);
  });
});

describe('secret members per kind', () => {
  it.each<[string, ConnectionConfig, object, Record<string, string | undefined>]>([
    ['a password', base, { password: 'pw' }, { password: '' }],
    ['a MongoDB URI with credentials',
      { ...base, driver: 'mongodb', password: 'p', connectionString: 'mongodb://u:p@h/db' },
      { password: 'p', connectionString: 'mongodb://u:p@h/db' },
      { password: '', connectionString: 'mongodb://h/db' }],
    ['a MongoDB URI without credentials',
      { ...base, driver: 'mongodb', password: '', connectionString: 'mongodb://h/db' },
      {}, { connectionString: 'mongodb://h/db' }],
    ['a PostgreSQL URI with a password',
      { ...base, password: '', connectionString: 'postgresql://app:pw@db/app' },
      { connectionString: 'postgresql://app:pw@db/app' },
      { password: '', connectionString: 'postgresql://app@db/app' }],
    ['a MySQL URI with a password',
      { ...base, driver: 'mysql', connectionString: 'mysql://root:pw@db/shop' },
      { password: 'pw', connectionString: 'mysql://root:pw@db/shop' },
      { password: '', connectionString: 'mysql://root@db/shop' }],
    ['a Redis URL with a password only',
      { ...base, driver: 'redis', password: '', connectionString: 'redis://:pw@cache:6379' },
      { connectionString: 'redis://:pw@cache:6379' },
      { connectionString: 'redis://cache:6379' }],
    ['a SQL Server connection string with a password',
      { ...base, driver: 'sqlserver', password: '', connectionString: 'Server=db;User Id=sa;Password=pw;' },
      { connectionString: 'Server=db;User Id=sa;Password=pw;' },
      { connectionString: 'Server=db;User Id=sa;' }],
    ['a Redis URL without a password',
      { ...base, driver: 'redis', password: '', connectionString: 'redis://cache:6379' },
      {}, { connectionString: 'redis://cache:6379' }],
    ['a DynamoDB session token',
      { ...base, driver: 'dynamodb', password: 'secret', connectionString: 'token' },
      { password: 'secret', connectionString: 'token' },
      { password: '', connectionString: undefined }],
  ])('%s', (_name, profile, secrets, fileChanges) => {
    expect(secretsOf(profile)).toEqual(secrets);
    const file = withoutSecrets(profile);
    for (const [key, value] of Object.entries(fileChanges)) {
      if (value === undefined) expect(file).not.toHaveProperty(key);
      else expect(file).toHaveProperty(key, value);
    }
    expect(withSecrets(file, secretsOf(profile))).toEqual(profile);
  });

  it('keeps the front end group and every other member in the file', () => {
    const file = withoutSecrets({ ...base, group: 'prod', sslMode: 'require' });
    expect(file).toEqual({ ...base, password: '', group: 'prod', sslMode: 'require' });
  });
});
