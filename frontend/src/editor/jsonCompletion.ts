// Completion for MongoDB command documents: operators inside "$…" strings,
// collections and databases as values of find and db, command keys and fields
// where a key begins.

import { columnsOf, databaseNames, tablesOf, type SchemaView } from './schemaAccess';
import type { Suggestion } from './suggestion';
import { mongoCommandKeys, mongoQueryOperators } from './vocabulary';

const OPERATOR_POSITION = /"\$[^"]*$/;
const VALUE_POSITION = /:\s*"?[^"]*$/;
const FIND_VALUE = /"find"\s*:\s*"?[^"]*$/;
const DB_VALUE = /"db"\s*:\s*"?[^"]*$/;
const KEY_POSITION = /[{,]\s*"?[^"]*$/;
const FIND_COLLECTION = /"find"\s*:\s*"(\w+)"/;

/** The suggestions for the text from the start of the document to the cursor. */
export function jsonSuggestions(textBefore: string, view: SchemaView): Suggestion[] {
  const db = view.database;
  if (OPERATOR_POSITION.test(textBefore)) {
    return mongoQueryOperators.map((o) => ({
      label: o.label,
      kind: 'operator',
      detail: o.detail,
      sortText: `0${o.label}`,
    }));
  }
  if (VALUE_POSITION.test(textBefore)) {
    if (FIND_VALUE.test(textBefore)) {
      return tablesOf(view, db).map((t) => ({
        label: t.name,
        kind: 'struct',
        detail: 'collection',
        sortText: `0${t.name}`,
      }));
    }
    if (DB_VALUE.test(textBefore)) {
      return databaseNames(view).map((n) => ({ label: n, kind: 'module', detail: 'database', sortText: `0${n}` }));
    }
    return [];
  }
  if (KEY_POSITION.test(textBefore)) {
    const out: Suggestion[] = mongoCommandKeys.map((k) => ({
      label: k.label,
      kind: 'property',
      detail: k.detail,
      sortText: `0${k.label}`,
    }));
    const collection = FIND_COLLECTION.exec(textBefore)?.[1];
    const seen = new Set<string>();
    for (const c of columnsOf(view, db, collection)) {
      if (seen.has(c.name)) continue;
      seen.add(c.name);
      out.push({ label: c.name, kind: 'field', detail: c.detail, sortText: `1${c.name}` });
    }
    return out;
  }
  return [];
}
