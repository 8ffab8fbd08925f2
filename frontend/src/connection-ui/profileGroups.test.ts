import { describe, expect, it } from 'vitest';
import type { ConnectionConfig } from '../stores/types';
import { groupProfiles, rowAddress } from './profileGroups';

const p = (id: string, extra: Partial<ConnectionConfig> = {}): ConnectionConfig => ({
  id, name: id, driver: 'postgres', host: 'h', port: 5432, username: 'u', password: '', ...extra,
});

describe('grouping profiles', () => {
  it.each<[string, ConnectionConfig[], string[], [string, string[]][]]>([
    ['labels compared exactly after trimming',
      [p('a', { group: 'Prod' }), p('b', { group: ' Prod ' }), p('c', { group: 'prod' })],
      [], [['Prod', ['a', 'b']], ['prod', ['c']]]],
    ['groups in the order of first use, after the ungrouped',
      [p('a', { group: 'Production' }), p('b'), p('c', { group: '2024' }), p('d', { group: '7' }), p('e', { group: 'Production' })],
      ['b'], [['Production', ['a', 'e']], ['2024', ['c']], ['7', ['d']]]],
    ['empty and blank labels are ungrouped', [p('a', { group: '' }), p('b', { group: '  ' }), p('c')], ['a', 'b', 'c'], []],
  ])('%s', (_name, saved, ungrouped, groups) => {
    const result = groupProfiles(saved);
    expect(result.ungrouped.map((x) => x.id)).toEqual(ungrouped);
    expect(result.groups.map((g) => [g.label, g.profiles.map((x) => x.id)])).toEqual(groups);
  });
});

describe('the address line of a row', () => {
  it.each<[string, ConnectionConfig, ReturnType<typeof rowAddress>]>([
    ['host, port and database', p('a', { database: 'app' }), { address: 'h:5432', database: 'app' }],
    ['no database', p('a', { database: '' }), { address: 'h:5432' }],
    ['SQLite shows host and port, not its file', p('a', { driver: 'sqlite', host: 'localhost', port: 0, filePath: '/x.db' }),
      { address: 'localhost:0' }],
    ['DynamoDB on AWS shows the domain and its region', p('a', { driver: 'dynamodb', host: 'amazonaws.com', port: 0, database: 'eu-west-1' }),
      { address: 'amazonaws.com:0', database: 'eu-west-1' }],
    ['a MongoDB URI, masked', p('a', { driver: 'mongodb', connectionString: 'mongodb://u:secret@h/db' }), { uri: 'mongodb://***:***@h/db' }],
    ['MongoDB without a URI', p('a', { driver: 'mongodb', connectionString: '' }), { address: 'h:5432' }],
    ['a leftover URI of another kind is not shown', p('a', { connectionString: 'mongodb://u:secret@h' }), { address: 'h:5432' }],
  ])('%s', (_name, profile, expected) => {
    expect(rowAddress(profile)).toEqual(expected);
  });
});
