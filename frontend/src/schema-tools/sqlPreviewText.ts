// How the structure editor's preview colours a script: one tone per line and
// brighter keywords inside it.

export type LineTone = 'drop' | 'add' | 'change' | 'neutral';

const CHANGE_MARKS = ['RENAME COLUMN', 'SP_RENAME', 'CHANGE COLUMN', 'MODIFY', 'ALTER COLUMN', 'SET NOT NULL', 'DROP NOT NULL'];

export function lineTone(line: string): LineTone {
  const text = line.trim().toUpperCase();
  if (text.includes('DROP COLUMN')) return 'drop';
  if (text.includes('ADD COLUMN')) return 'add';
  return CHANGE_MARKS.some((mark) => text.includes(mark)) ? 'change' : 'neutral';
}

// In list order: at one position the first that matches wins.
const KEYWORDS = [
  'ALTER TABLE', 'ADD COLUMN', 'DROP COLUMN', 'CHANGE COLUMN', 'RENAME COLUMN', 'MODIFY', 'ALTER COLUMN',
  'SET NOT NULL', 'DROP NOT NULL', 'NOT NULL', 'DEFAULT', 'TYPE', 'TO', 'EXEC', 'sp_rename', 'NULL',
];
const KEYWORD = new RegExp(`\\b(?:${KEYWORDS.map((k) => k.replaceAll(' ', '\\s+')).join('|')})\\b`, 'gi');

export interface Segment {
  text: string;
  keyword: boolean;
}

export function keywordSegments(line: string): Segment[] {
  const out: Segment[] = [];
  let at = 0;
  for (const match of line.matchAll(KEYWORD)) {
    if (match.index > at) out.push({ text: line.slice(at, match.index), keyword: false });
    out.push({ text: match[0], keyword: true });
    at = match.index + match[0].length;
  }
  if (at < line.length) out.push({ text: line.slice(at), keyword: false });
  return out;
}
