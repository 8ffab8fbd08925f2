import { CircleCheck, Code, Plus, RotateCcw, X } from 'lucide-react';
import { useEffect, useId, useRef, useState } from 'react';
import * as commands from '../stores/commands';
import { useSchemaStore } from '../stores/schemaStore';
import '../styles/schema-tools.css';
import { planAlterTable, settleApplied, type AlterPlan, type AlterServer, type EditableColumn } from './alter';
import { columnDefinitionQuery, type ColumnDefinitions } from './columnDefinitions';
import { CopyButton } from './CopyButton';
import { structureTypesFor } from './ddlTypes';
import { SqlPreview } from './SqlPreview';
import { StructureRow } from './StructureRow';
import { addedRow, hasChanges, hasUnnamedColumn, keptCountText, loadedRows, removeRow, resetRows, rowCounts } from './structureRows';
import { useMounted } from './useMounted';
import { Veil } from './Veil';

interface Props {
  connectionId: string;
  database: string;
  tableName: string;
  kind: string;
  onClose(): void;
  onSuccess?: () => void;
}

const NO_PLAN: AlterPlan = { statements: [], refusal: null };

/** The column list and, where the kind restates columns, their whole definitions; those may be missing. */
async function loadColumns(connectionId: string, database: string, table: string, kind: string) {
  const columns = await commands.list_columns(connectionId, database, table);
  const query = columnDefinitionQuery(kind, database, table);
  let read: ColumnDefinitions | undefined;
  if (query) {
    try {
      read = query.read(await commands.execute_query(connectionId, query.sql, database));
    } catch {
      // Left without definitions, a change that would restate a column is refused.
    }
  }
  return { rows: loadedRows(columns, read?.definitions), server: read?.server ?? {} };
}

export function TableStructureEditor({ connectionId, database, tableName, kind, onClose, onSuccess }: Props) {
  const [rows, setRows] = useState<EditableColumn[]>([]);
  const [server, setServer] = useState<AlterServer>({});
  const [loading, setLoading] = useState(true);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [applying, setApplying] = useState(false);
  const [applyError, setApplyError] = useState<string | null>(null);
  const [ran, setRan] = useState<string[]>([]);
  const mounted = useMounted();
  const typesId = useId();
  const types = structureTypesFor(kind);
  const lastStamp = useRef(0);

  useEffect(() => {
    let current = true;
    setLoading(true);
    setLoadError(null);
    loadColumns(connectionId, database, tableName, kind).then(
      (loaded) => {
        if (!current) return;
        setRows(loaded.rows);
        setServer(loaded.server);
        setLoading(false);
      },
      (e: unknown) => {
        if (!current) return;
        setLoadError(commands.errorText(e));
        setLoading(false);
      },
    );
    return () => {
      current = false;
    };
  }, [connectionId, database, tableName, kind]);

  const counts = rowCounts(rows);
  const changed = hasChanges(counts);
  const plan = changed ? planAlterTable(kind, database, tableName, rows, server) : NO_PLAN;
  const script = plan.statements.map((s) => s.sql).join('\n');
  const canApply = changed && !applying && plan.refusal === null && !hasUnnamedColumn(rows);

  const change = (id: string, patch: Partial<EditableColumn>) =>
    setRows((rs) => rs.map((r) => (r.id === id ? { ...r, ...patch } : r)));

  const addColumn = () => {
    // Two rows added within one millisecond still get ids of their own.
    const stamp = Math.max(Date.now(), lastStamp.current + 1);
    lastStamp.current = stamp;
    const row = addedRow(types, stamp);
    setRows((rs) => [...rs, row]);
    setTimeout(() => document.getElementById(`col-name-${row.id}`)?.focus(), 30);
  };

  const apply = async () => {
    if (script.trim() === '' || !canApply) return;
    setApplying(true);
    setApplyError(null);
    let done = 0;
    // Closed while applying: the rest is not sent, and the tree learns what ran.
    const closed = () => {
      if (mounted.current) return false;
      if (done > 0) void useSchemaStore.getState().loadTables(connectionId, database);
      return true;
    };
    for (const statement of plan.statements) {
      if (closed()) return;
      try {
        await commands.execute_query(connectionId, statement.sql, database);
      } catch (e) {
        if (closed()) return;
        // What ran stays applied: it becomes the rows' starting point, so a second apply sends only the rest.
        const applied = plan.statements.slice(0, done);
        setRows((rs) => settleApplied(rs, applied));
        setRan((r) => [...r, ...applied.map((s) => s.sql)]);
        setApplyError(commands.errorText(e));
        setApplying(false);
        return;
      }
      done++;
    }
    await useSchemaStore.getState().loadTables(connectionId, database);
    if (!mounted.current) return;
    onSuccess?.();
    onClose();
  };

  let body;
  if (loading) {
    body = (
      <div className="se-status">
        <span className="st-spinner" />
        {'Loading columns\u2026'}
      </div>
    );
  } else if (loadError !== null) {
    body = <div className="se-status se-load-error">{loadError}</div>;
  } else {
    body = (
      <div className="se-body">
        <div className="se-grid-side">
          <div className="se-grid">
            <div className="se-row se-head">
              <span />
              <span />
              <span>Name</span>
              <span>Type</span>
              <span>Not Null</span>
              <span>Default</span>
              <span />
              <span />
            </div>
            {rows.length === 0 && <div className="se-empty">No columns found</div>}
            {rows.map((r) => (
              <StructureRow
                key={r.id}
                row={r}
                kind={kind}
                typesListId={`${typesId}-types`}
                onChange={(patch) => change(r.id, patch)}
                onRemove={() => setRows((rs) => removeRow(rs, r.id))}
                onRestore={() => change(r.id, { deleted: false })}
              />
            ))}
          </div>
          <datalist id={`${typesId}-types`}>
            {types.map((t) => (
              <option key={t} value={t} />
            ))}
          </datalist>
          <div className="se-under">
            <button type="button" className="st-text-button" onClick={addColumn}>
              <Plus size={13} />
              Add column
            </button>
            <div className="se-legend">
              <span className="se-dot new" />
              New
              <span className="se-dot modified" />
              Modified
              <span className="se-dot dropped" />
              Dropped
              <span className="se-kept">{keptCountText(counts.kept)}</span>
            </div>
          </div>
        </div>
        <div className="se-preview">
          <div className="st-preview-head">
            <span className="se-preview-title">
              <Code size={12} />
              SQL preview
            </span>
            {script !== '' && <CopyButton text={script} />}
          </div>
          {ran.length > 0 && (
            <div className="se-ran">
              <div className="se-ran-title">Applied</div>
              {ran.map((sql, i) => (
                <div key={i} className="se-ran-line">
                  <CircleCheck size={11} />
                  <span>{sql}</span>
                </div>
              ))}
            </div>
          )}
          {plan.refusal !== null ? (
            <div className="se-refusal">{plan.refusal}</div>
          ) : script !== '' ? (
            <SqlPreview script={script} />
          ) : (
            <div className="se-preview-hint">
              <Code size={20} />
              <span>
                Edit columns on the left to
                <br />
                preview the SQL here.
              </span>
            </div>
          )}
        </div>
      </div>
    );
  }

  return (
    <Veil onClose={onClose}>
      <div className="st-panel st-glass structure-editor animate-bento-in" role="dialog" aria-modal="true" aria-label="Edit table structure">
        <header className="st-header se-header">
          <h2 className="st-title se-title">Edit table structure</h2>
          <span className="se-where">
            <span className="se-db">{database}</span>
            {' \u00b7 '}
            <span className="se-table">{tableName}</span>
          </span>
          <span className="se-kind">{kind}</span>
          <button type="button" className="dialog-close" title="Close" onClick={onClose}>
            <X size={16} />
          </button>
        </header>
        {body}
        {!loading && loadError === null && (
          <footer className="st-footer">
            <div className="se-footer-start">
              {changed && (
                <>
                  {counts.added > 0 && <span className="se-pill new">+{counts.added} added</span>}
                  {counts.modified > 0 && <span className="se-pill modified">~{counts.modified} modified</span>}
                  {counts.dropped > 0 && <span className="se-pill dropped">{'\u2212'}{counts.dropped} dropped</span>}
                  <button type="button" className="st-text-button" onClick={() => setRows(resetRows)}>
                    <RotateCcw size={12} />
                    Reset
                  </button>
                </>
              )}
              {applyError !== null && (
                <span className="st-error se-apply-error" title={applyError}>
                  {applyError}
                </span>
              )}
            </div>
            <div className="st-footer-end">
              <button type="button" className="dlg-button outline" onClick={onClose}>
                Cancel
              </button>
              <button
                type="button"
                className="dlg-button primary"
                disabled={!canApply}
                onClick={() => void apply()}
              >
                {applying && <span className="st-spinner" />}
                Apply changes
              </button>
            </div>
          </footer>
        )}
      </div>
    </Veil>
  );
}
