// Pending edits and new rows of a table tab, and the SQL preview of them.
//
// An edit is keyed by the row's primary-key values and the column's name, never
// by the row's place in the page: a re-read, a page change or a delete cannot
// move it onto another row, and edits of rows on other pages stay pending and
// are written by Apply with the key they were made on.

import { isLosslessNumber } from 'lossless-json';
import { parseJson, toJsonText } from '../bridge/jsonText';
import type { ColumnInfo, DriverType, JsonObject, JsonValue } from '../stores/types';
import { SHOWN_CELL_CHARS, cellText, isAbsentMarker, isJsonNumber, isPlainObject, meansNull, ownCopy, textToCellValue } from './cellValues';

/** Cell key → typed text, in the order the cells were first edited. */
export type PendingEdits = Record<string, string>;
/** Cell key → the value the cell held when it was edited. */
export type PendingOriginals = Record<string, JsonValue>;
export type PendingInsert = Record<string, string>;

export interface EditState {
  edits: PendingEdits;
  originals: PendingOriginals;
}

export function primaryKeyOf(columns: readonly ColumnInfo[], row: readonly JsonValue[]): JsonObject | undefined {
  let key: JsonObject | undefined;
  columns.forEach((column, i) => {
    if (!column.isPrimaryKey) return;
    key ??= {};
    key[column.name] = row[i] ?? null;
  });
  return key;
}

export const hasPrimaryKey = (columns: readonly ColumnInfo[]) => columns.some((c) => c.isPrimaryKey);

/** The text that names a row: its key object's JSON, digits kept exact. */
export const rowKeyText = (key: JsonObject) => toJsonText(key);

// JSON text never holds a raw NUL, so the first one ends the row's part.
const SEPARATOR = '\u0000';

export const cellKey = (rowKey: string, column: string) => `${rowKey}${SEPARATOR}${column}`;

export function splitCellKey(key: string): { rowKey: string; column: string } {
  const at = key.indexOf(SEPARATOR);
  return { rowKey: key.slice(0, at), column: key.slice(at + 1) };
}

/**
 * What the grid draws of the pending edits: per row key, each edited column's
 * text, a long one only as far as a cell draws it and as a copy of its own, so
 * that no render of a row holds a whole edited value.
 */
export function drawnEdits(edits: PendingEdits | undefined): ReadonlyMap<string, ReadonlyMap<string, string>> {
  const rows = new Map<string, Map<string, string>>();
  for (const [key, text] of Object.entries(edits ?? {})) {
    const { rowKey, column } = splitCellKey(key);
    let row = rows.get(rowKey);
    if (!row) rows.set(rowKey, (row = new Map()));
    row.set(column, text.length > SHOWN_CELL_CHARS ? ownCopy(text.slice(0, SHOWN_CELL_CHARS + 1)) : text);
  }
  return rows;
}

/** A cell's text before editing: empty for null, `cellText` otherwise. */
export const currentText = (value: JsonValue | undefined) => cellText(value);

function withoutKeys<T>(map: Record<string, T>, drop: (key: string) => boolean): Record<string, T> {
  const out: Record<string, T> = {};
  for (const [key, value] of Object.entries(map)) if (!drop(key)) out[key] = value;
  return out;
}

// A cell edited again keeps the value its first edit began on: the editor
// reopens on the pending text, which was made from that value, whatever a
// later read of the page holds.
function setEdit(state: EditState, key: string, text: string, original: JsonValue | undefined): EditState {
  const kept = key in state.edits && key in state.originals;
  return {
    edits: { ...state.edits, [key]: text },
    originals: kept ? state.originals : { ...state.originals, [key]: original ?? null },
  };
}

function removeEdit(state: EditState, key: string): EditState {
  if (!(key in state.edits)) return state;
  return { edits: withoutKeys(state.edits, (k) => k === key), originals: withoutKeys(state.originals, (k) => k === key) };
}

/** An inline or value-editor edit: typing the text the cell already holds removes its edit. */
export function commitCellEdit(
  state: EditState,
  rowKey: string,
  column: string,
  value: JsonValue | undefined,
  text: string,
): EditState {
  const key = cellKey(rowKey, column);
  return text === currentText(value) ? removeEdit(state, key) : setEdit(state, key, text, value);
}

export interface EditTarget {
  rowKey: string;
  column: string;
  value: JsonValue | undefined;
}

/** The same text into several cells, as "SET NULL", "Set value" and the bulk editor do. */
export function setCellsValue(state: EditState, cells: readonly EditTarget[], text: string): EditState {
  let next = state;
  const toNull = meansNull(text);
  for (const cell of cells) {
    const key = cellKey(cell.rowKey, cell.column);
    const unchanged = toNull ? cell.value === null : text === currentText(cell.value);
    next = unchanged ? removeEdit(next, key) : setEdit(next, key, text, cell.value);
  }
  return next;
}

export function removeRowEdits(state: EditState, rowKey: string): EditState {
  const drop = (k: string) => splitCellKey(k).rowKey === rowKey;
  return { edits: withoutKeys(state.edits, drop), originals: withoutKeys(state.originals, drop) };
}

/** Drops the cells whose text is still the one that was written. */
export function removeWritten(state: EditState, written: readonly (readonly [string, string])[]): EditState {
  const done = new Map(written);
  const drop = (k: string) => done.has(k) && done.get(k) === state.edits[k];
  return { edits: withoutKeys(state.edits, drop), originals: withoutKeys(state.originals, drop) };
}

export interface RowEdits {
  rowKey: string;
  key: JsonObject;
  /** [cell key, column, text] in edit order; a column edited twice keeps its last text. */
  cells: Array<readonly [string, string, string]>;
}

/** The edits grouped by row, rows in the order of their first edit. */
export function groupEdits(edits: PendingEdits): RowEdits[] {
  const rows = new Map<string, RowEdits>();
  for (const [k, text] of Object.entries(edits)) {
    const { rowKey, column } = splitCellKey(k);
    let row = rows.get(rowKey);
    if (!row) {
      const key = parseJson(rowKey);
      row = { rowKey, key: isPlainObject(key) ? key : {}, cells: [] };
      rows.set(rowKey, row);
    }
    row.cells.push([k, column, text]);
  }
  return [...rows.values()];
}

/** Drivers whose stored values carry their own type per field. */
export const isSchemaLess = (driver: DriverType | undefined) => driver === 'mongodb' || driver === 'dynamodb';

const JSON_NUMBER = /^-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?$/;

/** A cell that held an object or an array and whose edited text is no JSON. */
export class NotJsonEdit extends Error {}

const isStructured = (value: JsonValue | undefined): boolean =>
  value !== null && typeof value === 'object' && !isLosslessNumber(value) && !isAbsentMarker(value);

/**
 * The value sent for an edited cell. For schema-less kinds a cell that held a
 * number or a boolean keeps that type when the text reads as one, and a cell
 * that held an object or an array takes the JSON value of its text (a text
 * that is no JSON throws NotJsonEdit, so that no string replaces the
 * structure); otherwise the empty text and "null" are null and every other
 * text stays text.
 */
export function editedValue(text: string, original: JsonValue | undefined, schemaLess: boolean): JsonValue {
  const value = textToCellValue(text);
  if (value === null || !schemaLess) return value;
  if (isStructured(original)) {
    try {
      return parseJson(text);
    } catch (e) {
      throw new NotJsonEdit(e instanceof Error ? e.message : String(e));
    }
  }
  if (isJsonNumber(original) && JSON_NUMBER.test(text)) return parseJson(text);
  if (typeof original === 'boolean' && (text === 'true' || text === 'false')) return text === 'true';
  return value;
}

/** The refusal of an edit whose text is no JSON, naming its column. */
export function notJsonMessage(column: string, original: JsonValue | undefined, reason: string): string {
  const kind = Array.isArray(original) ? 'an array' : 'an object';
  return `Cannot UPDATE: "${column}" holds ${kind}, and the text typed for it is not valid JSON (${reason}).`;
}

// A null-prototype object keeps a column named "__proto__" as a member.
export function applyData(row: RowEdits, originals: PendingOriginals, schemaLess: boolean): JsonObject {
  const data = Object.create(null) as JsonObject;
  for (const [k, column, text] of row.cells) {
    try {
      data[column] = editedValue(text, originals[k], schemaLess);
    } catch (e) {
      if (e instanceof NotJsonEdit) throw new NotJsonEdit(notJsonMessage(column, originals[k], e.message));
      throw e;
    }
  }
  return data;
}

/**
 * The data of a row's update. For Redis it also holds, in "asRead", what each
 * edited cell held when its edit began: the driver refuses the write when the
 * key no longer holds that, whatever pages read since.
 */
export function updateData(row: RowEdits, originals: PendingOriginals, driver: DriverType | undefined): JsonObject {
  const data = applyData(row, originals, isSchemaLess(driver));
  if (driver !== 'redis') return data;
  const asRead = Object.create(null) as JsonObject;
  for (const [k, column] of row.cells) if (k in originals) asRead[column] = originals[k] ?? null;
  data.asRead = asRead;
  return data;
}

/** A new row's data: every member whose text is not empty; undefined when none is. */
export function insertData(row: PendingInsert): JsonObject | undefined {
  const data: JsonObject = {};
  let any = false;
  for (const [column, text] of Object.entries(row)) {
    if (text === '') continue;
    data[column] = textToCellValue(text);
    any = true;
  }
  return any ? data : undefined;
}

/** Whether the user gives a new row's key: kinds whose keys no server generates. */
export const userGivesKeys = (driver: DriverType | undefined) => driver === 'redis' || driver === 'dynamodb';

const NO_COLUMNS: ReadonlySet<string> = new Set();
// A key's expiry is shown, never written: EXPIRE or PERSIST in a query tab set it.
const REDIS_READ_ONLY: ReadonlySet<string> = new Set(['ttl']);

/** The columns of a kind's table pages that no edit may change. */
export const readOnlyColumns = (driver: DriverType | undefined): ReadonlySet<string> =>
  driver === 'redis' ? REDIS_READ_ONLY : NO_COLUMNS;

export const emptyInsert = (columns: readonly ColumnInfo[]): PendingInsert =>
  Object.fromEntries(columns.map((c) => [c.name, '']));

// SQL preview.

const MYSQL_FAMILY: ReadonlySet<string> = new Set(['mysql', 'mariadb', 'tidb']);

export function quoteIdentifier(driver: DriverType | undefined, name: string): string {
  if (driver && MYSQL_FAMILY.has(driver)) return `\`${name.replace(/`/g, '``')}\``;
  if (driver === 'sqlserver') return `[${name.replace(/]/g, ']]')}]`;
  return `"${name.replace(/"/g, '""')}"`;
}

export function quoteLiteral(driver: DriverType | undefined, text: string): string {
  const escaped = driver && MYSQL_FAMILY.has(driver) ? text.replace(/\\/g, '\\\\') : text;
  return `'${escaped.replace(/'/g, "''")}'`;
}

/** A value in SQL: bare only when it is a JSON number; objects and arrays as their JSON text. */
export function sqlValue(driver: DriverType | undefined, value: JsonValue | undefined): string {
  if (value === null || value === undefined) return 'NULL';
  if (value === true) return '1';
  if (value === false) return '0';
  if (isJsonNumber(value)) return isLosslessNumber(value) ? value.value : String(value);
  return quoteLiteral(driver, typeof value === 'string' ? value : toJsonText(value));
}

// The preview shows an edit that Apply would refuse as its text.
function previewData(row: RowEdits, originals: PendingOriginals, schemaLess: boolean): JsonObject {
  try {
    return applyData(row, originals, schemaLess);
  } catch {
    return applyData(row, originals, false);
  }
}

export interface SqlPreviewInput {
  driver: DriverType | undefined;
  database: string | undefined;
  table: string | undefined;
  edits: PendingEdits;
  originals: PendingOriginals;
  inserts: readonly PendingInsert[];
}

export function buildPendingChangesSql(input: SqlPreviewInput): string {
  const { driver, database, table } = input;
  if (!database || !table) return '';
  const q = (name: string) => quoteIdentifier(driver, name);
  // An SQLite database is named by its file, which is no schema SQLite knows: the table alone is in the open file.
  const target = driver === 'sqlite' ? q(table) : `${q(database)}.${q(table)}`;
  const schemaLess = isSchemaLess(driver);
  const statements: string[] = [];
  for (const row of groupEdits(input.edits)) {
    const data = previewData(row, input.originals, schemaLess);
    const sets = Object.entries(data).map(([column, value]) => `  ${q(column)} = ${sqlValue(driver, value)}`);
    const where = Object.entries(row.key)
      .map(([column, value]) => `${q(column)} = ${sqlValue(driver, value)}`)
      .join(' AND ');
    statements.push([`UPDATE ${target}`, 'SET', sets.join(',\n'), `WHERE ${where};`].join('\n'));
  }
  for (const insert of input.inserts) {
    const data = insertData(insert);
    if (!data) continue;
    const columns = Object.keys(data).map(q).join(', ');
    const values = Object.values(data)
      .map((v) => sqlValue(driver, v))
      .join(', ');
    statements.push(`INSERT INTO ${target} (${columns})\nVALUES (${values});`);
  }
  return statements.join('\n\n');
}
