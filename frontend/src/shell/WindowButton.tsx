import { WindowGlyph, type GlyphKind } from './WindowGlyph';

interface Props {
  title: string;
  action: () => void;
  danger?: boolean;
  glyph: GlyphKind;
}

export function WindowButton({ title, action, danger = false, glyph }: Props) {
  return (
    <button
      type="button"
      className={`window-button${danger ? ' danger' : ''}`}
      title={title}
      aria-label={title}
      onClick={action}
    >
      <WindowGlyph kind={glyph} />
    </button>
  );
}
