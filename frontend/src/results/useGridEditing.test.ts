import { describe, expect, it } from 'vitest';
import { readResultAnswer } from '../bridge/resultText';
import type { ColumnInfo, QueryResult } from '../stores/types';
import { rowKeyOf } from './useGridEditing';

const col = (name: string, isPrimaryKey = false): ColumnInfo => ({ name, dataType: 'text', isNullable: true, isPrimaryKey });

describe('row keys of rows kept as text', () => {
  const long = 'k'.repeat(100_000);
  it.each<[string, ColumnInfo[], unknown[], string]>([
    ['a short key beside a long value', [col('key', true), col('value')], ['a:1', long], '{"key":"a:1"}'],
    ['a long key', [col('key', true), col('value')], [long, 'v'], JSON.stringify({ key: long })],
    ['a long key of two', [col('id', true), col('name', true)], [9007199254740993n, long], `{"id":9007199254740993,"name":"${long}"}`],
  ])('names the row by its exact key: %s', (_name, columns, row, key) => {
    const text = `{"columns":${JSON.stringify(columns)},"rows":[${JSON.stringify(row, (_k, v: unknown) =>
      typeof v === 'bigint' ? `<${v}>` : v,
    ).replace(/"<(\d+)>"/g, '$1')}],"affectedRows":0,"executionTimeMs":0}`;
    const result = readResultAnswer([text], 0) as QueryResult;
    expect(rowKeyOf(result, 0)).toBe(key);
  });
});
