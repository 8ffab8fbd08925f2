export type GlyphKind = 'minimize' | 'maximize' | 'restore' | 'close';

export function WindowGlyph({ kind }: { kind: GlyphKind }) {
  return (
    <svg width="10" height="10" viewBox="0 0 10 10" fill="none" aria-hidden="true">
      {kind === 'minimize' && <rect x="1" y="4.5" width="8" height="1" rx="0.5" fill="currentColor" />}
      {kind === 'maximize' && (
        <rect x="1.5" y="1.5" width="7" height="7" rx="0.5" stroke="currentColor" strokeWidth="1" />
      )}
      {kind === 'restore' && (
        <>
          <rect x="2" y="3" width="5" height="5" stroke="currentColor" strokeWidth="1" />
          <path d="M3 3V1.5h5.5V7H7" stroke="currentColor" strokeWidth="1" />
        </>
      )}
      {kind === 'close' && (
        <path d="M1.5 1.5L8.5 8.5M8.5 1.5L1.5 8.5" stroke="currentColor" strokeWidth="1.3" strokeLinecap="round" />
      )}
    </svg>
  );
}
