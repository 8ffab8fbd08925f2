import { describe, expect, it } from 'vitest';
import type { ConnectionConfig, DriverType } from '../stores/types';
import { applyPatch, chooseKind, newForm, optionalText, portValue } from './connectionForm';
import { KINDS } from './kinds';

const ID = '0b6f3f5e-6f6c-4f43-9d59-0f1b8e1d7c2a';

describe('a new profile', () => {
  it('starts with the MySQL defaults', () => {
    expect(newForm(ID)).toEqual({
      id: ID, name: '', driver: 'mysql', host: 'localhost', port: 3306, username: 'root', password: '', database: '',
    });
  });
});

describe('choosing a kind', () => {
  const saved: ConnectionConfig = {
    ...newForm(ID), name: 'n', group: 'g', driver: 'postgres', host: 'db', port: 6543, username: 'app',
    password: 'pw', database: 'app', sslMode: 'verify_identity', appName: 'x', instanceName: 'i', encrypt: 'off',
    trustServerCertificate: false, filePath: '/tmp/a.db',
  };

  it.each<[string, ConnectionConfig, DriverType, Partial<ConnectionConfig>]>([
    ['the selected kind again resets port and user', saved, 'postgres', { port: 5432, username: 'postgres', host: 'db' }],
    ['SQL Server after MySQL keeps host and password', { ...newForm(ID), password: 'pw' }, 'sqlserver',
      { driver: 'sqlserver', host: 'localhost', password: 'pw', username: 'sa', port: 1433 }],
    ['DynamoDB points at the loopback host and us-east-1', saved, 'dynamodb',
      { host: 'localhost', port: 0, username: '', database: 'us-east-1' }],
    ['MySQL after DynamoDB keeps the region', chooseKind(saved, 'dynamodb'), 'mysql', { database: 'us-east-1', port: 3306 }],
    ['an empty host becomes the loopback host', { ...saved, host: '' }, 'redis', { host: 'localhost', port: 6379, username: '' }],
    ['a blank host stays', { ...saved, host: ' ' }, 'sqlite', { host: ' ', port: 0 }],
  ])('%s', (_name, form, driver, expected) => {
    expect(chooseKind(form, driver)).toMatchObject(expected);
  });

  it('keeps every other member, those of other kinds included', () => {
    const next = chooseKind(saved, 'mysql');
    const { driver: _d, port: _p, username: _u, ...rest } = saved;
    expect(next).toMatchObject(rest);
  });

  it.each(KINDS.map((k) => [k.driver, k.port, k.username] as const))('%s defaults to port %d and user "%s"',
    (driver, port, username) => {
      expect(chooseKind(newForm(ID), driver)).toMatchObject({ port, username });
    });

  // A MongoDB URI with its credentials must not become a session token sent to AWS.
  it.each<[DriverType, DriverType, boolean]>([
    ['mongodb', 'dynamodb', false],
    ['mongodb', 'postgres', false],
    ['dynamodb', 'mysql', false],
    ['dynamodb', 'mongodb', false],
    ['mongodb', 'mongodb', true],
    ['dynamodb', 'dynamodb', true],
  ])('the connection string of %s, on choosing %s, stays: %s', (from, to, stays) => {
    const form = { ...newForm(ID), driver: from, connectionString: 'mongodb://u:secret@h/db' };
    const next = chooseKind(form, to);
    if (stays) expect(next.connectionString).toBe('mongodb://u:secret@h/db');
    else expect(next).not.toHaveProperty('connectionString');
  });
});

describe('a field writes its member', () => {
  it.each<[string, string | undefined]>([['', undefined], ['app', 'app'], [' ', ' ']])(
    'the optional text %j is %j', (text, value) => {
      expect(optionalText(text)).toBe(value);
    });

  it.each<[string, number]>([['', 0], ['5432', 5432], ['70000', 70000]])('the port %j is %d', (text, port) => {
    expect(portValue(text)).toBe(port);
  });

  it('removes members patched with undefined and sets the others', () => {
    const form = { ...newForm(ID), appName: 'a' };
    expect(applyPatch(form, { appName: undefined, database: 'd', group: 'g' })).toEqual({
      ...newForm(ID), database: 'd', group: 'g',
    });
    expect(form.appName).toBe('a');
  });
});
