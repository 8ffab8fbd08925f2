import { Check } from 'lucide-react';
import { useEffect, useRef } from 'react';

const CLOSE_AFTER_BLUR_MS = 150;

interface Props {
  name: string;
  onName(name: string): void;
  onConfirm(): void;
  onClose(): void;
}

/** The name of a new saved query: Enter or the button confirms, Escape cancels, leaving it closes it. */
export function NamingField({ name, onName, onConfirm, onClose }: Props) {
  const input = useRef<HTMLInputElement>(null);
  const closing = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => {
    input.current?.focus();
    input.current?.select();
    return () => {
      if (closing.current) clearTimeout(closing.current);
    };
  }, []);

  return (
    <div className="naming-field animate-fade-in">
      <input
        ref={input}
        className="naming-input"
        placeholder="Query name..."
        value={name}
        onChange={(e) => onName(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') onConfirm();
          else if (e.key === 'Escape') onClose();
        }}
        // Late, so that a click on the button beside it still confirms.
        onBlur={() => {
          closing.current = setTimeout(onClose, CLOSE_AFTER_BLUR_MS);
        }}
      />
      <button
        type="button"
        className="naming-save"
        disabled={name.trim() === ''}
        onMouseDown={(e) => e.preventDefault()}
        onClick={onConfirm}
      >
        <Check size={12} />
        Save
      </button>
    </div>
  );
}
