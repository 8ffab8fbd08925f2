import { useVirtualizer } from '@tanstack/react-virtual';
import { ChevronsDownUp, ChevronsUpDown, FileJson, Plus, X } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { QueryResult } from '../stores/types';
import { DocumentCard } from './DocumentCard';
import { matchingRows, plural, shownFields } from './documents';

interface Props {
  result: QueryResult;
  filter: string;
  fontSize: number;
  canEdit: boolean;
  canDelete: boolean;
  canInsert: boolean;
  isDeleting(rowIndex: number): boolean;
  error: string | null;
  onDismissError(): void;
  onDeleteRow(rowIndex: number): void;
  onEditDocument(rowIndex: number): void;
  onInsertDocument(): void;
}

const numberFormat = new Intl.NumberFormat();
const estimateCard = () => 160;

export function DocumentView(props: Props) {
  const { result, filter } = props;
  const [expandDepth, setExpandDepth] = useState(2);
  const [gen, setGen] = useState(0);
  const [collapsed, setCollapsed] = useState<ReadonlySet<number>>(new Set());
  const scroller = useRef<HTMLDivElement>(null);
  const matches = useMemo(() => matchingRows(result.rows, filter), [result.rows, filter]);
  const q = filter.trim();

  useEffect(() => setCollapsed(new Set()), [result.columns.length, result.rows.length]);

  const getItemKey = useCallback((i: number) => matches[i] as number, [matches]);
  const getScrollElement = useCallback(() => scroller.current, []);
  const virtualizer = useVirtualizer({
    count: matches.length,
    getScrollElement,
    estimateSize: estimateCard,
    overscan: 8,
    paddingStart: 10,
    paddingEnd: 10,
    getItemKey,
  });

  const total = result.rows.length;
  const n = matches.length;
  const toggle = (index: number) =>
    setCollapsed((current) => {
      const next = new Set(current);
      if (next.has(index)) next.delete(index);
      else next.add(index);
      return next;
    });

  return (
    <div className="doc-view">
      {props.error !== null && (
        <div className="apply-error doc-error" role="alert">
          <span className="apply-error-label">Error:</span>
          <span className="apply-error-text">{props.error}</span>
          <button type="button" className="apply-error-dismiss" aria-label="Dismiss error" onClick={props.onDismissError}>
            <X size={12} />
          </button>
        </div>
      )}
      <div className="doc-list-bar">
        <FileJson size={13} />
        <span>
          {numberFormat.format(n)} {plural(n, 'document')}
          {q !== '' && n < total && ` · filtered from ${numberFormat.format(total)}`}
        </span>
        <div className="toolbar-spacer" />
        <button
          type="button"
          className="doc-bar-button"
          title="Collapse all documents"
          aria-label="Collapse all documents"
          onClick={() => {
            setExpandDepth(0);
            setGen((g) => g + 1);
            setCollapsed(new Set(Array.from({ length: result.rows.length }, (_, i) => i)));
          }}
        >
          <ChevronsDownUp size={13} />
        </button>
        <button
          type="button"
          className="doc-bar-button"
          title="Expand all fields"
          aria-label="Expand all fields"
          onClick={() => {
            setExpandDepth(Infinity);
            setGen((g) => g + 1);
            setCollapsed(new Set());
          }}
        >
          <ChevronsUpDown size={13} />
        </button>
        {props.canInsert && (
          <>
            <div className="toolbar-divider" />
            <button type="button" className="doc-insert" title="Insert a new document into this collection" onClick={props.onInsertDocument}>
              <Plus size={12} />
              Insert Document
            </button>
          </>
        )}
      </div>
      {n === 0 ? (
        <div className="doc-no-match">
          <span>No documents match the filter.</span>
          <span className="doc-no-match-count">
            {numberFormat.format(total)} {plural(total, 'document')} hidden
          </span>
        </div>
      ) : (
        <div className="doc-scroll" ref={scroller}>
          <div style={{ height: virtualizer.getTotalSize(), position: 'relative' }}>
            {virtualizer.getVirtualItems().map((item) => {
              const index = matches[item.index] as number;
              return (
                <div
                  key={item.key as number}
                  ref={virtualizer.measureElement}
                  data-index={item.index}
                  className="doc-card-slot"
                  style={{ transform: `translateY(${item.start}px)` }}
                >
                  <DocumentCard
                    index={index}
                    fields={shownFields(result.columns, result.rows.at(index) ?? [])}
                    filter={q}
                    gen={gen}
                    expandDepth={expandDepth}
                    collapsed={collapsed.has(index)}
                    isDeleting={props.isDeleting(index)}
                    canEdit={props.canEdit}
                    canDelete={props.canDelete}
                    fontSize={props.fontSize}
                    onToggleCollapse={toggle}
                    onEdit={props.onEditDocument}
                    onDelete={props.onDeleteRow}
                  />
                </div>
              );
            })}
          </div>
        </div>
      )}
    </div>
  );
}
