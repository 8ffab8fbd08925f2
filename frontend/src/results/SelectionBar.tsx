import { CheckSquare } from 'lucide-react';
import { plural } from './documents';

export function SelectionBar({ count, onClear, onDelete }: { count: number; onClear(): void; onDelete(): void }) {
  return (
    <div className="selection-bar">
      <CheckSquare size={12} />
      <span className="selection-count">
        {count} {plural(count, 'row')} selected
      </span>
      <div className="toolbar-spacer" />
      <button type="button" className="pending-button" onClick={onClear}>
        Clear
      </button>
      <button type="button" className="selection-delete" onClick={onDelete}>
        Delete
      </button>
    </div>
  );
}
