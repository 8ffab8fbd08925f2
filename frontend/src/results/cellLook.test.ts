import { LosslessNumber } from 'lossless-json';
import { describe, expect, it } from 'vitest';
import type { JsonValue } from '../stores/types';
import { cellLook } from './cellLook';

describe('cellLook', () => {
  const cases: [string, JsonValue | undefined, string | undefined, ReturnType<typeof cellLook>][] = [
    ['text', 'a', undefined, { text: 'a', className: '', title: 'a' }],
    ['big number', new LosslessNumber('12345678901234567890'), undefined, { text: '12345678901234567890', className: '', title: '12345678901234567890' }],
    ['null', null, undefined, { text: 'NULL', className: 'dim', title: 'NULL' }],
    ['absent field', { $undefined: true }, undefined, { text: '—', className: 'dim', title: 'Field absent in this document' }],
    ['edit to a value', 'a', 'b', { text: 'b', className: 'amber', title: 'Edited: b  (was: a)' }],
    ['edit of a null', null, 'b', { text: 'b', className: 'amber', title: 'Edited: b  (was: NULL)' }],
    // An edit that writes NULL shows its own text, dimmed.
    ['edit to empty text', 'a', '', { text: '', className: 'dim', title: 'Edited:   (was: a)' }],
    ['edit to null', 'a', 'null', { text: 'null', className: 'dim', title: 'Edited: null  (was: a)' }],
    ['edit to NuLl', 'a', 'NuLl', { text: 'NuLl', className: 'dim', title: 'Edited: NuLl  (was: a)' }],
    ['edit to " null"', 'a', ' null', { text: ' null', className: 'amber', title: 'Edited:  null  (was: a)' }],
    // Large values draw their first 500 characters and an ellipsis, however wide the column.
    ['500 characters', 'x'.repeat(500), undefined, { text: 'x'.repeat(500), className: '', title: 'x'.repeat(500) }],
    ['3 MB of text', 'y'.repeat(3_000_000), undefined, { text: `${'y'.repeat(500)}…`, className: '', title: `${'y'.repeat(500)}…` }],
    ['a large object', { body: 'z'.repeat(2_000_000) }, undefined,
      { text: `{"body":"${'z'.repeat(491)}…`, className: '', title: `{"body":"${'z'.repeat(491)}…` }],
    ['a large edit of a large value', 'o'.repeat(600), 'n'.repeat(600),
      { text: `${'n'.repeat(500)}…`, className: 'amber', title: `Edited: ${'n'.repeat(500)}…  (was: ${'o'.repeat(500)}…)` }],
  ];
  it.each(cases)('%s', (_name, value, pending, look) => {
    expect(cellLook(value, pending)).toEqual(look);
  });
});
