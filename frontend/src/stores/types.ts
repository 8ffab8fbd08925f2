import type { LosslessNumber } from 'lossless-json';

/** A JSON value as the page holds it; numbers a double cannot hold exactly stay LosslessNumber. */
export type JsonValue =
  | string
  | number
  | boolean
  | null
  | LosslessNumber
  | JsonValue[]
  | { [key: string]: JsonValue };

export type JsonObject = { [key: string]: JsonValue };

export const DRIVER_TYPES = [
  'mysql',
  'mongodb',
  'postgres',
  'redis',
  'sqlserver',
  'sqlite',
  'mariadb',
  'cockroachdb',
  'tidb',
  'oracle',
  'dynamodb',
] as const;
export type DriverType = (typeof DRIVER_TYPES)[number];

/** A saved connection profile; `group` is the front end's own member. */
export interface ConnectionConfig {
  id: string;
  name: string;
  driver: DriverType;
  connectionString?: string;
  host: string;
  port: number;
  username: string;
  password: string;
  database?: string;
  sslMode?: string;
  instanceName?: string;
  trustServerCertificate?: boolean;
  encrypt?: string;
  appName?: string;
  filePath?: string;
  group?: string;
}

export type FilterOperator =
  | 'eq'
  | 'neq'
  | 'gt'
  | 'gte'
  | 'lt'
  | 'lte'
  | 'like'
  | 'not_like'
  | 'is_null'
  | 'is_not_null';

export interface FilterCondition {
  logic: string;
  column: string;
  operator: FilterOperator;
  value?: string | null;
}

export interface ColumnInfo {
  name: string;
  dataType: string;
  isNullable: boolean;
  isPrimaryKey: boolean;
}

/**
 * A result's rows by position. A small answer's rows are an array; a large
 * one's stay the answer's text and are read as they are asked for
 * (bridge/resultText.ts), so walks over every row go a block at a time.
 */
export interface RowList extends Iterable<JsonValue[]> {
  readonly length: number;
  at(index: number): JsonValue[] | undefined;
  slice(start?: number, end?: number): JsonValue[][];
}

export interface QueryResult {
  columns: ColumnInfo[];
  rows: RowList;
  affectedRows: number | LosslessNumber;
  executionTimeMs: number | LosslessNumber;
}

export interface TableInfo {
  name: string;
  tableType: string;
  rowCount?: number | LosslessNumber | null;
}

export interface ForeignKeyInfo {
  tableName: string;
  columnName: string;
  referencedTable: string;
  referencedColumn: string;
}
