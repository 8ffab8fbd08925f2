import type { ReactNode } from 'react';
import { createPortal } from 'react-dom';

/** The black veil under a modal dialog; a press on the veil itself, outside the panel, closes. */
export function Veil({ onClose, children }: { onClose(): void; children: ReactNode }) {
  return createPortal(
    <div
      className="dialog-veil animate-fade-in"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      {children}
    </div>,
    document.body,
  );
}
