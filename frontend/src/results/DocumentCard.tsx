import { Check, ChevronDown, ChevronRight, Copy, Pencil, Trash2 } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { DocumentField } from './DocumentField';
import { documentIdLabel, documentText, plural, type ShownField } from './documents';
import { useCopiedFlag } from './useCopiedFlag';

interface Props {
  index: number;
  fields: readonly ShownField[];
  filter: string;
  gen: number;
  expandDepth: number;
  collapsed: boolean;
  isDeleting: boolean;
  canEdit: boolean;
  canDelete: boolean;
  fontSize: number;
  onToggleCollapse(index: number): void;
  onEdit(index: number): void;
  onDelete(index: number): void;
}

export function DocumentCard(props: Props) {
  const { index, fields, filter, gen, expandDepth, collapsed } = props;
  const [copied, copy] = useCopiedFlag(1500);
  const [idCopied, copyId] = useCopiedFlag(1200);
  const [armed, setArmed] = useState(false);
  const armTimer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(armTimer.current), []);
  const idLabel = documentIdLabel(fields);

  const onDeleteClick = () => {
    window.clearTimeout(armTimer.current);
    if (armed) {
      setArmed(false);
      props.onDelete(index);
      return;
    }
    setArmed(true);
    armTimer.current = window.setTimeout(() => setArmed(false), 3000);
  };

  return (
    <div className={props.isDeleting ? 'doc-card deleting' : 'doc-card'}>
      <div className="doc-card-header">
        <button
          type="button"
          className="doc-card-toggle"
          title={collapsed ? 'Expand document' : 'Collapse document'}
          aria-label={collapsed ? 'Expand document' : 'Collapse document'}
          onClick={() => props.onToggleCollapse(index)}
        >
          {collapsed ? <ChevronRight size={13} /> : <ChevronDown size={13} />}
        </button>
        <span className="doc-card-number">#{index + 1}</span>
        {idLabel !== undefined && (
          <button type="button" className="doc-id-chip" title="Copy _id" onClick={() => copyId(idLabel)}>
            {idCopied && <Check size={10} />}
            <span className="doc-id-text">{idLabel}</span>
          </button>
        )}
        <span className="doc-card-fields">
          {fields.length} {plural(fields.length, 'field')}
        </span>
        <div className="toolbar-spacer" />
        <div className="doc-card-actions">
          <button type="button" className="doc-card-action" title="Copy document as JSON" onClick={() => copy(documentText(fields))}>
            {copied ? <Check size={12} className="success-text" /> : <Copy size={12} />}
            {copied ? 'Copied' : 'Copy'}
          </button>
          {props.canEdit && (
            <button type="button" className="doc-card-action" title="Edit document" onClick={() => props.onEdit(index)}>
              <Pencil size={12} />
              Edit
            </button>
          )}
          {props.canDelete && (
            <button
              type="button"
              className={armed ? 'doc-card-delete armed' : 'doc-card-delete'}
              title={armed ? 'Click again to permanently delete' : 'Delete document'}
              aria-label={armed ? 'Click again to permanently delete' : 'Delete document'}
              onClick={onDeleteClick}
            >
              <Trash2 size={12} />
              {armed && 'Confirm'}
            </button>
          )}
        </div>
      </div>
      {!collapsed && (
        <div className="doc-card-body" style={{ fontSize: props.fontSize }} key={gen}>
          {fields.map((f, i) => (
            <DocumentField
              key={f.name}
              name={f.name}
              value={f.value}
              isPk={f.isPk}
              isLast={i === fields.length - 1}
              q={filter}
              expandDepth={expandDepth}
            />
          ))}
        </div>
      )}
    </div>
  );
}
