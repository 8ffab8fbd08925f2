// The CSV and JSON texts of an exported result. Both are built row by row in
// pieces so that a large result can be built between frames (`buildExportText`).

import { toJsonText } from '../bridge/jsonText';
import type { JsonValue, QueryResult } from '../stores/types';
import { cellText, indentedJson } from './cellValues';

export type ExportFormat = 'csv' | 'json';

/** A CSV field: quoted when it holds a comma, a double quote, a line feed or a carriage return. */
export function csvField(text: string): string {
  return /[",\n\r]/.test(text) ? `"${text.replace(/"/g, '""')}"` : text;
}

/** The CSV text of rows `from` up to `to` of the result, each preceded by its line end. */
function csvRows(result: QueryResult, from: number, to: number): string {
  const width = result.columns.length;
  const block = result.rows.slice(from, to);
  let out = '';
  for (let r = from; r < to; r++) {
    const row = block[r - from] ?? [];
    let line = '';
    for (let c = 0; c < width; c++) {
      if (c > 0) line += ',';
      line += csvField(cellText(row[c]));
    }
    out += '\r\n' + line;
  }
  return out;
}

function csvHeader(result: QueryResult): string {
  return result.columns.map((c) => csvField(c.name)).join(',');
}

/**
 * The members of one row's object: each name once, at its first column, with
 * the value of its last column. Kept as a list, since an object would move
 * names that look like indexes to the front.
 */
function memberPlan(result: QueryResult): { names: string[]; sources: number[] } {
  const names: string[] = [];
  const sources: number[] = [];
  const at = new Map<string, number>();
  result.columns.forEach((column, index) => {
    const known = at.get(column.name);
    if (known === undefined) {
      at.set(column.name, names.length);
      names.push(column.name);
      sources.push(index);
    } else {
      sources[known] = index;
    }
  });
  return { names, sources };
}

/** A value's JSON text at the nesting depth of a row's member (four spaces). */
function memberValue(value: JsonValue | undefined): string {
  if (value === undefined || value === null) return 'null';
  if (typeof value === 'object') return indentedJson(value).replace(/\n/g, '\n    ');
  return toJsonText(value);
}

function jsonRows(result: QueryResult, plan: { names: string[]; sources: number[] }, from: number, to: number): string {
  const keys = plan.names.map((n) => `    ${JSON.stringify(n)}: `);
  const block = result.rows.slice(from, to);
  let out = '';
  for (let r = from; r < to; r++) {
    const row = block[r - from] ?? [];
    let text = r === 0 ? '\n  ' : ',\n  ';
    if (keys.length === 0) {
      text += '{}';
    } else {
      text += '{';
      for (let m = 0; m < keys.length; m++) {
        text += (m === 0 ? '\n' : ',\n') + keys[m] + memberValue(row[plan.sources[m] as number]);
      }
      text += '\n  }';
    }
    out += text;
  }
  return out;
}

/** The pieces of the file text, a few thousand rows each. */
export function* exportPieces(format: ExportFormat, result: QueryResult, rowsPerPiece = 5000): Generator<string> {
  const count = result.rows.length;
  if (format === 'csv') {
    if (result.columns.length === 0) return;
    yield csvHeader(result);
    for (let from = 0; from < count; from += rowsPerPiece) {
      yield csvRows(result, from, Math.min(count, from + rowsPerPiece));
    }
    return;
  }
  if (count === 0) {
    yield '[]';
    return;
  }
  const plan = memberPlan(result);
  yield '[';
  for (let from = 0; from < count; from += rowsPerPiece) {
    yield jsonRows(result, plan, from, Math.min(count, from + rowsPerPiece));
  }
  yield '\n]';
}

export function resultToCsv(result: QueryResult): string {
  return [...exportPieces('csv', result)].join('');
}

export function resultToJson(result: QueryResult): string {
  return [...exportPieces('json', result)].join('');
}

const nextTask = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/** The file text, built piece by piece with the page free to draw between pieces. */
export async function buildExportText(format: ExportFormat, result: QueryResult): Promise<string> {
  const pieces: string[] = [];
  for (const piece of exportPieces(format, result)) {
    pieces.push(piece);
    await nextTask();
  }
  return pieces.join('');
}
