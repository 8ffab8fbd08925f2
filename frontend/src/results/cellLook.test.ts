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
  ];
  it.each(cases)('%s', (_name, value, pending, look) => {
    expect(cellLook(value, pending)).toEqual(look);
  });
});
