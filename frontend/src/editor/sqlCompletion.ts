// Completion for the SQL language: keywords, databases, tables and columns,
// chosen by the word before the cursor and the tables the text names.

import { columnsOf, databaseNames, tablesOf, type ColumnEntry, type SchemaView } from './schemaAccess';
import type { Suggestion } from './suggestion';
import { aliasStopWords, columnContextWords, sqlKeywords, tableContextWords } from './vocabulary';

export interface TableReference {
  table: string;
  alias: string;
}

/** The upper-cased last piece before the word at the cursor, or the empty text. */
export function contextKeyword(textBefore: string): string {
  const rest = textBefore.replace(/\w+$/, '').trimEnd();
  if (rest === '') return '';
  const pieces = rest.split(/\s+/);
  return (pieces[pieces.length - 1] ?? '').toUpperCase();
}

const REFERENCE = /\b(?:FROM|JOIN)\s+[`"[]?(\w+)[`"\]]?(?:\s+(?:AS\s+)?(\w+))?/gi;

/** Every table named after FROM or JOIN in the whole text, with its alias, in order of first appearance. */
export function tableReferences(text: string): TableReference[] {
  const found: TableReference[] = [];
  REFERENCE.lastIndex = 0;
  for (let m = REFERENCE.exec(text); m; m = REFERENCE.exec(text)) {
    const table = m[1] ?? '';
    const candidate = m[2];
    let alias = table;
    if (candidate !== undefined) {
      if (aliasStopWords.has(candidate.toUpperCase())) {
        // The stop word may itself open the next reference (FROM a JOIN b).
        REFERENCE.lastIndex = m.index + m[0].length - candidate.length;
      } else {
        alias = candidate;
      }
    }
    if (!found.some((r) => r.table === table && r.alias === alias)) found.push({ table, alias });
  }
  return found;
}

/** Lower-cased alias to table; a later pair of the same alias wins. */
export function aliasMap(references: readonly TableReference[]): Map<string, string> {
  return new Map(references.map((r) => [r.alias.toLowerCase(), r.table]));
}

function columnSuggestion(c: ColumnEntry, rank: (c: ColumnEntry) => string): Suggestion {
  return { label: c.name, kind: c.isPrimaryKey ? 'property' : 'field', detail: c.detail, sortText: rank(c) + c.name };
}

/**
 * The suggestions at the cursor: `textBefore` runs from the start of the text to
 * the cursor, `text` is the whole text.
 */
export function sqlSuggestions(textBefore: string, text: string, view: SchemaView): Suggestion[] {
  const db = view.database;
  const references = tableReferences(text);

  const qualified = /(\w+)\.\w*$/.exec(textBefore);
  if (qualified) {
    const qualifier = qualified[1] ?? '';
    const table = aliasMap(references).get(qualifier.toLowerCase()) ?? qualifier;
    return columnsOf(view, db, table).map((c) => columnSuggestion(c, (x) => (x.isPrimaryKey ? '0' : '1')));
  }

  const word = contextKeyword(textBefore);
  const tableContext = tableContextWords.has(word);
  const columnContext = columnContextWords.has(word);
  const out: Suggestion[] = [];

  if (!tableContext) {
    for (const k of sqlKeywords) out.push({ label: k, kind: 'keyword', detail: 'keyword', sortText: `3${k}` });
  }
  if (!tableContext && !columnContext) {
    for (const name of databaseNames(view)) {
      out.push({ label: name, kind: 'module', detail: 'database', sortText: `2${name}` });
    }
  }
  for (const t of tablesOf(view, db)) {
    out.push({ label: t.name, kind: 'struct', detail: t.detail, sortText: (tableContext ? '0' : '1') + t.name });
  }
  if (!tableContext) {
    const columns =
      references.length > 0 ? references.flatMap((r) => columnsOf(view, db, r.table)) : columnsOf(view, db);
    const seen = new Set<string>();
    const rank = () => (columnContext ? '0' : '2');
    for (const c of columns) {
      if (seen.has(c.name)) continue;
      seen.add(c.name);
      out.push(columnSuggestion(c, rank));
    }
  }
  return out;
}
