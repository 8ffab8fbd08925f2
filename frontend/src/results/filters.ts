// The filter bar's rows and the conditions they become.

import type { FilterRow } from '../stores/tabStore';
import type { ColumnInfo, FilterCondition, FilterOperator } from '../stores/types';

export const FILTER_OPERATORS: ReadonlyArray<{ value: FilterOperator; label: string; takesValue: boolean }> = [
  { value: 'eq', label: 'equals', takesValue: true },
  { value: 'neq', label: 'not equals', takesValue: true },
  { value: 'gt', label: 'greater than', takesValue: true },
  { value: 'gte', label: 'greater or eq', takesValue: true },
  { value: 'lt', label: 'less than', takesValue: true },
  { value: 'lte', label: 'less or eq', takesValue: true },
  { value: 'like', label: 'contains', takesValue: true },
  { value: 'not_like', label: 'not contains', takesValue: true },
  { value: 'is_null', label: 'is null', takesValue: false },
  { value: 'is_not_null', label: 'is not null', takesValue: false },
];

export const takesValue = (operator: string) => FILTER_OPERATORS.find((o) => o.value === operator)?.takesValue ?? true;

export function newFilterRow(columns: readonly ColumnInfo[], logic = 'AND'): FilterRow {
  return { id: crypto.randomUUID(), logic, column: columns[0]?.name ?? '', operator: 'eq', value: '' };
}

export function rowsFromConditions(conditions: readonly FilterCondition[]): FilterRow[] {
  return conditions.map((c) => ({
    id: crypto.randomUUID(),
    logic: c.logic,
    column: c.column,
    operator: c.operator,
    value: c.value ?? '',
  }));
}

/** "contains" finds containment: a value without a % of its own is wrapped in %. */
function patternOf(operator: string, value: string): string {
  if ((operator === 'like' || operator === 'not_like') && !value.includes('%')) return `%${value}%`;
  return value;
}

/** The rows that name a column, in order, as conditions. */
export function toFilterConditions(rows: readonly FilterRow[]): FilterCondition[] {
  return rows
    .filter((r) => r.column !== '')
    .map((r) => ({
      logic: r.logic,
      column: r.column,
      operator: r.operator as FilterOperator,
      value: takesValue(r.operator) ? patternOf(r.operator, r.value) : '',
    }));
}
