import { readFileSync } from 'node:fs';
import { createElement } from 'react';
import { renderToStaticMarkup } from 'react-dom/server';
import { describe, expect, it } from 'vitest';
import type { JsonValue } from '../stores/types';
import { ValueEditorModal } from './ValueEditorModal';

function opened(value: JsonValue | undefined, readOnly: boolean): string {
  return renderToStaticMarkup(
    createElement(ValueEditorModal, {
      value,
      colName: 'c',
      readOnly,
      requireJson: false,
      onSave: () => undefined,
      onClose: () => undefined,
    }),
  );
}

const MARK = '<span class="value-editor-null">NULL</span>';

describe('ValueEditorModal on open', () => {
  it.each([
    { value: null, readOnly: false, mark: true, placeholder: false },
    { value: null, readOnly: true, mark: true, placeholder: false },
    { value: undefined, readOnly: false, mark: true, placeholder: false },
    { value: '', readOnly: false, mark: false, placeholder: true },
    { value: '', readOnly: true, mark: false, placeholder: false },
    { value: 'x', readOnly: false, mark: false, placeholder: true },
  ])('value $value, read-only $readOnly', ({ value, readOnly, mark, placeholder }) => {
    const html = opened(value, readOnly);
    expect(html.includes(MARK)).toBe(mark);
    expect(html.includes('placeholder="Valor vazio (NULL)…"')).toBe(placeholder);
  });

  it('no rule of the stylesheet hides the NULL mark', () => {
    const css = readFileSync(new URL('../styles/results.css', import.meta.url), 'utf8');
    const rules = [...css.matchAll(/([^{}]*\.value-editor-null[^{}]*)\{([^}]*)\}/g)];
    expect(rules.length).toBeGreaterThan(0);
    for (const [, selector, body] of rules) expect(body, selector).not.toMatch(/display:\s*none|visibility:\s*hidden/);
  });
});
