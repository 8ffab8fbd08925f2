import { Check, Copy, FileText, Minimize2, WrapText, X, Braces } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import type { JsonValue } from '../stores/types';
import { cellText, isJsonText, prettyPrintIfJson } from './cellValues';
import { reindentJson } from './jsonMembers';
import { parseJson } from '../bridge/jsonText';
import { LARGE_VALUE_CHARS, LargeValueArea, type LargeValueHandle } from './LargeValueArea';

interface Props {
  value: JsonValue | undefined;
  colName: string;
  colType?: string | undefined;
  tableName?: string | undefined;
  readOnly: boolean;
  requireJson: boolean;
  onSave(text: string): void;
  onClose(): void;
  /**
   * When given, saving waits for it instead of closing at once: an answered
   * error text stays shown and the editor stays open until a save succeeds.
   */
  saveAndWait?: ((text: string) => Promise<string | null>) | undefined;
}

const numberFormat = new Intl.NumberFormat();

/** The pieces between line feeds, counted without splitting a large text. */
function lineCount(text: string): number {
  if (text === '') return 0;
  let lines = 1;
  for (let at = text.indexOf('\n'); at >= 0; at = text.indexOf('\n', at + 1)) lines++;
  return lines;
}

export function ValueEditorModal({ value, colName, colType, tableName, readOnly, requireJson, onSave, onClose, saveAndWait }: Props) {
  const [initial] = useState(() => (value === null || value === undefined ? '' : cellText(value)));
  const [start] = useState(() => prettyPrintIfJson(initial));
  const [text, setText] = useState(start.formatted);
  const [dirty, setDirty] = useState(start.formatted !== initial);
  const [isJson, setIsJson] = useState(start.isJson);
  const [wrap, setWrap] = useState(true);
  const [copied, setCopied] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  // Decided once, on the text it opens with.
  const [large] = useState(() => start.formatted.length >= LARGE_VALUE_CHARS);
  const largeArea = useRef<LargeValueHandle | null>(null);
  const copiedTimer = useRef<number | undefined>(undefined);
  const isNull = value === null || value === undefined;
  // An unchanged NULL shows its mark, editable or not; the placeholder would sit under it.
  const showsNullMark = isNull && !dirty;
  const invalid = requireJson && !isJson;

  useEffect(() => {
    const el = area.current;
    if (!el) return;
    el.focus();
    el.setSelectionRange(0, 0);
    el.scrollTop = 0;
  }, []);
  useEffect(() => () => window.clearTimeout(copiedTimer.current), []);

  const change = (next: string) => {
    setText(next);
    setDirty(true);
    setIsJson(isJsonText(next));
  };

  const save = async () => {
    if (!saveAndWait) {
      onSave(text);
      onClose();
      return;
    }
    setSaving(true);
    const error = await saveAndWait(text);
    setSaving(false);
    if (error === null) onClose();
    else setSaveError(error);
  };

  const reformat = (indent: boolean) => {
    try {
      parseJson(text.trim());
      const next = reindentJson(text.trim(), indent ? 2 : 0);
      if (large) largeArea.current?.replace(next);
      else change(next);
    } catch {
      // A text that no longer parses stays as it is.
    }
  };

  const copy = () => {
    void navigator.clipboard.writeText(text).then(
      () => {
        setCopied(true);
        window.clearTimeout(copiedTimer.current);
        copiedTimer.current = window.setTimeout(() => setCopied(false), 2000);
      },
      () => undefined,
    );
  };

  const lines = lineCount(text);
  const canSave = dirty && !invalid && !saving;

  return (
    <div
      className="value-editor-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className="value-editor" role="dialog" aria-label={colName} onMouseDown={(e) => e.stopPropagation()}>
        <div className="value-editor-header">
          <FileText size={14} className="value-editor-icon" />
          <span className="value-editor-title">{colName}</span>
          {colType && <span className="value-editor-type">{colType}</span>}
          {tableName && <span className="value-editor-table">· {tableName}</span>}
          {readOnly && <span className="value-editor-readonly">read-only</span>}
          <div className="toolbar-spacer" />
          <button type="button" className="value-editor-close" aria-label="Close" onClick={onClose}>
            <X size={14} />
          </button>
        </div>
        <div className="value-editor-tools">
          {isJson && (
            <>
              <button type="button" className="value-editor-tool" onClick={() => reformat(true)}>
                <Braces size={12} />
                Format JSON
              </button>
              <button type="button" className="value-editor-tool" onClick={() => reformat(false)}>
                <Minimize2 size={12} />
                Minify
              </button>
              <div className="value-editor-divider" />
            </>
          )}
          <button type="button" className={wrap ? 'value-editor-tool on' : 'value-editor-tool'} onClick={() => setWrap(!wrap)}>
            <WrapText size={12} />
            Wrap
          </button>
          <div className="toolbar-spacer" />
          <span className="value-editor-counts">
            {numberFormat.format(text.length)} chars
            {lines > 1 && ` · ${numberFormat.format(lines)} lines`}
          </span>
          <button type="button" className={copied ? 'value-editor-tool copied' : 'value-editor-tool'} onClick={copy}>
            {copied ? <Check size={12} /> : <Copy size={12} />}
            {copied ? 'Copied' : 'Copy'}
          </button>
        </div>
        <div className="value-editor-body">
          {large ? (
            <LargeValueArea
              initial={start.formatted}
              wrap={wrap}
              readOnly={readOnly}
              placeholder={readOnly || showsNullMark ? undefined : 'Valor vazio (NULL)…'}
              onChange={change}
              onSave={() => {
                if (!readOnly && !invalid && !saving) void save();
              }}
              onClose={onClose}
              handle={largeArea}
            />
          ) : (
            <textarea
              ref={area}
              className={wrap ? 'value-editor-text' : 'value-editor-text nowrap'}
              value={text}
              readOnly={readOnly}
              placeholder={readOnly || showsNullMark ? undefined : 'Valor vazio (NULL)…'}
              spellCheck={false}
              autoCorrect="off"
              autoCapitalize="off"
              wrap={wrap ? 'soft' : 'off'}
              onChange={(e) => change(e.target.value)}
              onKeyDown={(e) => {
                e.stopPropagation();
                if (e.key === 'Escape') {
                  e.preventDefault();
                  onClose();
                } else if (e.key === 'Enter' && (e.ctrlKey || e.metaKey)) {
                  e.preventDefault();
                  if (!readOnly && !invalid && !saving) void save();
                }
              }}
            />
          )}
          {showsNullMark && <span className="value-editor-null">NULL</span>}
        </div>
        {saveError !== null && <div className="value-editor-error">{saveError}</div>}
        <div className="value-editor-footer">
          <span className="value-editor-hint">
            {readOnly ? (
              'Sem chave primária — somente leitura'
            ) : invalid ? (
              <span className="value-editor-invalid">Invalid JSON — fix the syntax to save</span>
            ) : (
              <>
                <kbd>Ctrl</kbd>+<kbd>Enter</kbd> para salvar
              </>
            )}
          </span>
          <div className="toolbar-spacer" />
          <button type="button" className="value-editor-cancel" onClick={onClose}>
            {readOnly ? 'Fechar' : 'Cancelar'}
          </button>
          {!readOnly && (
            <button type="button" className="value-editor-save" disabled={!canSave} onClick={() => void save()}>
              Salvar
            </button>
          )}
        </div>
      </div>
    </div>
  );
}
