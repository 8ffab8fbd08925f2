import { describe, expect, it } from 'vitest';
import type { FilterRow } from '../stores/tabStore';
import type { ColumnInfo } from '../stores/types';
import { newFilterRow, rowsFromConditions, toFilterConditions } from './filters';

const row = (column: string, operator: string, value: string, logic = 'AND'): FilterRow => ({
  id: crypto.randomUUID(), logic, column, operator, value,
});

describe('filter conditions', () => {
  it.each<[string, FilterRow, string]>([
    ['contains wraps a value without %', row('a', 'like', 'abc'), '%abc%'],
    ['contains keeps a value with its own %', row('a', 'like', 'ab%'), 'ab%'],
    ['not contains wraps too', row('a', 'not_like', 'x_y'), '%x_y%'],
    ['equals sends the text unchanged', row('a', 'eq', ' 42 '), ' 42 '],
    ['is null sends an empty value', row('a', 'is_null', 'left over'), ''],
  ])('%s', (_n, r, value) => {
    expect(toFilterConditions([r])).toEqual([{ logic: 'AND', column: 'a', operator: r.operator, value }]);
  });

  it('leaves out rows without a column and keeps the order and logic of the rest', () => {
    const conditions = toFilterConditions([row('a', 'eq', '1'), row('', 'eq', '2'), row('b', 'gt', '3', 'OR')]);
    expect(conditions.map((c) => `${c.logic} ${c.column}`)).toEqual(['AND a', 'OR b']);
    expect(Object.keys(conditions[0] ?? {})).toEqual(['logic', 'column', 'operator', 'value']);
  });

  it('a new row takes the first column and equals; rows from conditions copy them', () => {
    const columns: ColumnInfo[] = [{ name: 'id', dataType: 'int', isNullable: false, isPrimaryKey: true }];
    expect(newFilterRow(columns, 'OR')).toMatchObject({ logic: 'OR', column: 'id', operator: 'eq', value: '' });
    expect(newFilterRow([])).toMatchObject({ logic: 'AND', column: '' });
    expect(rowsFromConditions([{ logic: 'OR', column: 'x', operator: 'lt', value: null }])[0]).toMatchObject({
      logic: 'OR', column: 'x', operator: 'lt', value: '',
    });
  });
});
