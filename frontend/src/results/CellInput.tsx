import { useEffect, useRef, useState } from 'react';

interface Props {
  initialValue: string;
  onSave(text: string): void;
  onCancel(): void;
}

/** The one-line input that replaces a grid cell while it is edited. */
export function CellInput({ initialValue, onSave, onCancel }: Props) {
  const [text, setText] = useState(initialValue);
  const input = useRef<HTMLInputElement>(null);
  // Enter or Escape closes the input before it loses the focus; the blur then saves nothing more.
  const done = useRef(false);

  useEffect(() => {
    input.current?.focus();
    input.current?.select();
  }, []);

  const finish = (save: boolean) => {
    if (done.current) return;
    done.current = true;
    if (save) onSave(text);
    else onCancel();
  };

  return (
    <input
      ref={input}
      className="cell-input"
      value={text}
      spellCheck={false}
      onChange={(e) => setText(e.target.value)}
      onKeyDown={(e) => {
        e.stopPropagation();
        if (e.key === 'Enter') finish(true);
        else if (e.key === 'Escape') finish(false);
      }}
      onMouseDown={(e) => e.stopPropagation()}
      onDoubleClick={(e) => e.stopPropagation()}
      onBlur={() => finish(true)}
    />
  );
}
