import { Download, X } from 'lucide-react';
import { useCallback, useRef, useState } from 'react';
import { useDismiss } from '../shell/useDismiss';
import { write_file } from '../stores/commands';
import { dialogSave } from '../stores/plugins';
import type { QueryResult } from '../stores/types';
import { buildExportText, type ExportFormat } from './exportFormats';

const FILTERS: Record<ExportFormat, { name: string; extensions: string[] }> = {
  csv: { name: 'CSV File', extensions: ['csv'] },
  json: { name: 'JSON File', extensions: ['json'] },
};

const messageOf = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** Asks for a path and writes the result there; answers an error text, or null when written or cancelled. */
export async function exportResult(format: ExportFormat, result: QueryResult): Promise<string | null> {
  try {
    const path = await dialogSave([FILTERS[format]], `export.${format}`);
    if (path === null || path === undefined) return null;
    await write_file(path, await buildExportText(format, result));
    return null;
  } catch (e) {
    return messageOf(e);
  }
}

/** The toolbar's "Export" button, its menu, and the text of a failed export. */
export function ExportMenu({ result }: { result: QueryResult }) {
  const [open, setOpen] = useState(false);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setOpen(false), []);
  useDismiss(ref, open, close);

  const run = (format: ExportFormat) => {
    setOpen(false);
    setError(null);
    setBusy(true);
    void exportResult(format, result).then((failure) => {
      setBusy(false);
      setError(failure);
    });
  };

  return (
    <div className="export-place" ref={ref}>
      <button
        type="button"
        className={open ? 'toolbar-button lit' : 'toolbar-button'}
        title="Export results"
        disabled={busy}
        onClick={() => setOpen((o) => !o)}
      >
        <Download size={13} />
        <span>Export</span>
      </button>
      {open && (
        <div className="export-menu" role="menu">
          <button type="button" role="menuitem" onClick={() => run('csv')}>
            Export as CSV
          </button>
          <button type="button" role="menuitem" onClick={() => run('json')}>
            Export as JSON
          </button>
        </div>
      )}
      {error !== null && (
        <div className="export-error" role="alert">
          <span>Export failed: {error}</span>
          <button type="button" aria-label="Dismiss" onClick={() => setError(null)}>
            <X size={11} />
          </button>
        </div>
      )}
    </div>
  );
}
