// One operation per back-end command. Arguments go out in the listed order;
// a parameter the caller left out is left out of the object (the bridge then
// names the missing key), except `database` of execute_query (null) and
// `filters` of get_rows (an empty list). Answers come back unchanged.

import type { RawJson } from '../bridge/jsonText';
import { invoke, invokeResult } from '../bridge/transport';
import type {
  ColumnInfo,
  ConnectionConfig,
  FilterCondition,
  ForeignKeyInfo,
  JsonValue,
  QueryResult,
  TableInfo,
} from './types';

type Arg = JsonValue | RawJson | ConnectionConfig | FilterCondition[] | undefined;

// The back end's four error kinds, as its refusals begin.
const REFUSAL_KINDS = ['Database error: ', 'Connection not found: ', 'Invalid input: ', 'Serialization error: '];

/** Whether a command's failure is one of the back end's refusals (its error texts), not a fault on the way. */
export function isRefusal(failure: unknown): boolean {
  return typeof failure === 'string' && REFUSAL_KINDS.some((kind) => failure.startsWith(kind));
}

/** Builds the argument object in order, dropping members whose value is undefined. */
export function buildArgs(pairs: ReadonlyArray<readonly [string, Arg]>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [key, value] of pairs) {
    if (value !== undefined) out[key] = value;
  }
  return out;
}

function call<T>(cmd: string, pairs: ReadonlyArray<readonly [string, Arg]>): Promise<T> {
  return invoke<T>(cmd, buildArgs(pairs));
}

function callResult(cmd: string, pairs: ReadonlyArray<readonly [string, Arg]>): Promise<QueryResult> {
  return invokeResult<QueryResult>(cmd, buildArgs(pairs));
}

export const test_connection = (config?: ConnectionConfig) =>
  call<string>('test_connection', [['config', config]]);

export const connect = (config?: ConnectionConfig) => call<string>('connect', [['config', config]]);

export const disconnect = (connectionId?: string) =>
  call<null>('disconnect', [['connectionId', connectionId]]);

export const execute_query = (connectionId?: string, query?: string, database?: string | null) =>
  callResult('execute_query', [
    ['connectionId', connectionId],
    ['query', query],
    ['database', database ?? null],
  ]);

export const list_databases = (connectionId?: string) =>
  call<string[]>('list_databases', [['connectionId', connectionId]]);

export const list_tables = (connectionId?: string, database?: string) =>
  call<TableInfo[]>('list_tables', [
    ['connectionId', connectionId],
    ['database', database],
  ]);

export const list_columns = (connectionId?: string, database?: string, table?: string) =>
  call<ColumnInfo[]>('list_columns', [
    ['connectionId', connectionId],
    ['database', database],
    ['table', table],
  ]);

export const ping_connection = (connectionId?: string) =>
  call<number>('ping_connection', [['connectionId', connectionId]]);

export const write_file = (path?: string, content?: string) =>
  call<null>('write_file', [
    ['path', path],
    ['content', content],
  ]);

export const list_foreign_keys = (connectionId?: string, database?: string) =>
  call<ForeignKeyInfo[]>('list_foreign_keys', [
    ['connectionId', connectionId],
    ['database', database],
  ]);

export const get_table_ddl = (connectionId?: string, database?: string, table?: string) =>
  call<string>('get_table_ddl', [
    ['connectionId', connectionId],
    ['database', database],
    ['table', table],
  ]);

export const get_rows = (
  connectionId?: string,
  database?: string,
  table?: string,
  limit?: number,
  offset?: number,
  filters?: FilterCondition[],
) =>
  callResult('get_rows', [
    ['connectionId', connectionId],
    ['database', database],
    ['table', table],
    ['limit', limit],
    ['offset', offset],
    ['filters', filters ?? []],
  ]);

export const insert_row = (connectionId?: string, database?: string, table?: string, data?: JsonValue) =>
  call<null>('insert_row', [
    ['connectionId', connectionId],
    ['database', database],
    ['table', table],
    ['data', data],
  ]);

export const update_row = (
  connectionId?: string,
  database?: string,
  table?: string,
  primaryKey?: JsonValue,
  data?: JsonValue,
) =>
  call<null>('update_row', [
    ['connectionId', connectionId],
    ['database', database],
    ['table', table],
    ['primaryKey', primaryKey],
    ['data', data],
  ]);

export const delete_row = (connectionId?: string, database?: string, table?: string, primaryKey?: JsonValue) =>
  call<null>('delete_row', [
    ['connectionId', connectionId],
    ['database', database],
    ['table', table],
    ['primaryKey', primaryKey],
  ]);

export const replace_document = (
  connectionId?: string,
  database?: string,
  collection?: string,
  id?: JsonValue,
  replacement?: JsonValue | RawJson,
) =>
  call<null>('replace_document', [
    ['connectionId', connectionId],
    ['database', database],
    ['collection', collection],
    ['id', id],
    ['replacement', replacement],
  ]);

export const add_column = (
  connectionId?: string,
  database?: string,
  table?: string,
  columnName?: string,
  dataType?: string,
  nullable?: boolean,
  defaultValue?: string | null,
) =>
  call<null>('add_column', [
    ['connectionId', connectionId],
    ['database', database],
    ['table', table],
    ['columnName', columnName],
    ['dataType', dataType],
    ['nullable', nullable],
    ['defaultValue', defaultValue],
  ]);

export const drop_column = (connectionId?: string, database?: string, table?: string, columnName?: string) =>
  call<null>('drop_column', [
    ['connectionId', connectionId],
    ['database', database],
    ['table', table],
    ['columnName', columnName],
  ]);

export const rename_column = (
  connectionId?: string,
  database?: string,
  table?: string,
  oldName?: string,
  newName?: string,
) =>
  call<null>('rename_column', [
    ['connectionId', connectionId],
    ['database', database],
    ['table', table],
    ['oldName', oldName],
    ['newName', newName],
  ]);

export const modify_column = (
  connectionId?: string,
  database?: string,
  table?: string,
  columnName?: string,
  newDataType?: string,
  nullable?: boolean,
  defaultValue?: string | null,
) =>
  call<null>('modify_column', [
    ['connectionId', connectionId],
    ['database', database],
    ['table', table],
    ['columnName', columnName],
    ['newDataType', newDataType],
    ['nullable', nullable],
    ['defaultValue', defaultValue],
  ]);

export const is_packaged_msix = () => call<boolean>('is_packaged_msix', []);

// The credential store keeps a profile's secret members under its id.
export interface ProfileSecrets {
  password?: string;
  connectionString?: string;
}

export const load_secret = (id: string) => call<ProfileSecrets | null>('load_secret', [['id', id]]);

export const save_secret = (id: string, secrets: ProfileSecrets) =>
  call<null>('save_secret', [
    ['id', id],
    ['secrets', secrets as JsonValue],
  ]);

export const delete_secret = (id: string) => call<null>('delete_secret', [['id', id]]);

/** How callers turn a rejection into the text they show. */
export function errorText(e: unknown): string {
  return String(e);
}
