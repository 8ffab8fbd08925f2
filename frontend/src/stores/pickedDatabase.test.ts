import { describe, expect, it } from 'vitest';
import { pickedDatabase } from './pickedDatabase';

describe('pickedDatabase', () => {
  const schemas = ['public', 'sales'];
  it.each([
    ['a PostgreSQL profile database among schemas', 'shop', schemas, undefined],
    ['a listed schema', 'sales', schemas, 'sales'],
    ['no database', undefined, schemas, undefined],
    ['the empty text', '', schemas, undefined],
    ['a name differing in case only', 'Public', schemas, undefined],
    ['a MySQL database among databases', 'shop', ['mysql', 'shop'], 'shop'],
    ['a Redis index among indexes', '3', ['0', '1', '2', '3'], '3'],
    ['a list not loaded yet', 'shop', [], 'shop'],
  ])('%s', (_what, database, names, expected) => {
    expect(pickedDatabase(database, names)).toBe(expected);
  });
});
