import type { CSSProperties } from 'react';
import type { DriverType } from '../stores/types';
import { KindIcon } from './KindIcon';
import { KINDS } from './kinds';

export function DriverPicker({ selected, onChoose }: { selected: DriverType; onChoose(driver: DriverType): void }) {
  return (
    <div className="driver-grid">
      {KINDS.map((kind) => (
        <button
          key={kind.driver}
          type="button"
          className={`driver-button${kind.driver === selected ? ' selected' : ''}`}
          style={{ '--kind-rgb': kind.rgb } as CSSProperties}
          onClick={() => onChoose(kind.driver)}
        >
          <KindIcon icon={kind.icon} size={16} />
          {kind.label}
        </button>
      ))}
    </div>
  );
}
