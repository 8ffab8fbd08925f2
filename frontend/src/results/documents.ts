// Rows as documents: what a card shows and copies, and what the document
// editors send.

import { RawJson, parseJson, toJsonText } from '../bridge/jsonText';
import type { ColumnInfo, JsonObject, JsonValue, RowList } from '../stores/types';
import { cellText, extendedJsonScalar, isAbsentMarker, isPlainObject } from './cellValues';
import { membersText, objectMembers, objectText } from './jsonMembers';
import { matchingPositions } from './quickFilter';

export interface ShownField {
  name: string;
  value: JsonValue;
  isPk: boolean;
}

/** The row's fields in column order, leaving out those its document lacks; a repeated name keeps its last value. */
export function shownFields(columns: readonly ColumnInfo[], row: readonly JsonValue[]): ShownField[] {
  const byName = new Map<string, ShownField>();
  columns.forEach((column, i) => {
    const value = row[i];
    if (value === undefined || isAbsentMarker(value)) return;
    const existing = byName.get(column.name);
    if (existing) existing.value = value;
    else byName.set(column.name, { name: column.name, value, isPk: column.isPrimaryKey });
  });
  return [...byName.values()];
}

export const documentText = (fields: readonly ShownField[]) => membersText(fields.map((f) => [f.name, f.value] as const));

/** Positions of the rows that match the trimmed, lower-cased filter text. */
export function matchingRows(rows: RowList, filter: string): readonly number[] {
  return matchingPositions(rows, filter.trim());
}

/** The identifier chip's text, or undefined when the document has no usable "_id". */
export function documentIdLabel(fields: readonly ShownField[]): string | undefined {
  const id = fields.find((f) => f.name === '_id');
  if (!id || id.value === null) return undefined;
  const scalar = extendedJsonScalar(id.value);
  if (scalar) return scalar.value;
  return cellText(id.value);
}

export const plural = (n: number, word: string) => `${word}${n === 1 ? '' : 's'}`;

export type DocumentPlan<T> = { error: string } | T;

/**
 * What saving the document editor's text sends: the identifier always comes from
 * the loaded document, and a text that changed it is refused, since the id names
 * the document that is replaced.
 */
export function planDocumentSave(
  text: string,
  loadedId: JsonValue | undefined,
): DocumentPlan<{ id: JsonObject; replacement: RawJson }> {
  let doc: JsonValue;
  try {
    doc = parseJson(text);
  } catch (e) {
    return { error: `Save failed — invalid JSON: ${e instanceof Error ? e.message : String(e)}` };
  }
  if (!isPlainObject(doc)) return { error: 'Save failed — a MongoDB document must be a JSON object.' };
  if (!('_id' in doc)) {
    return { error: 'Save failed — the document must keep its _id field (it identifies which document to replace).' };
  }
  const idValue = doc._id as JsonValue;
  if (loadedId !== undefined && toJsonText(idValue) !== toJsonText(loadedId)) {
    return { error: 'Save failed — the _id field cannot be changed (it identifies which document to replace).' };
  }
  // Read from the text, not from the parsed object: member order and every name are kept.
  const members = (objectMembers(text) ?? []).filter(([name]) => name !== '_id');
  return { id: { _id: loadedId ?? idValue }, replacement: new RawJson(objectText(members)) };
}

export function planDocumentInsert(text: string): DocumentPlan<{ data: JsonObject }> {
  let doc: JsonValue;
  try {
    doc = parseJson(text);
  } catch (e) {
    return { error: `Insert failed — invalid JSON: ${e instanceof Error ? e.message : String(e)}` };
  }
  if (!isPlainObject(doc)) return { error: 'Insert failed — a MongoDB document must be a JSON object.' };
  return { data: doc };
}
