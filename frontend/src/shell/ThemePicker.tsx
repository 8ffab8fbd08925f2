import { Check, Palette } from 'lucide-react';
import { useCallback, useRef, useState } from 'react';
import { useTheme } from '../stores/hooks/useTheme';
import { useThemeStore } from '../stores/themeStore';
import { THEMES } from '../stores/themes';
import { useDismiss } from './useDismiss';

export function ThemePicker() {
  const [open, setOpen] = useState(false);
  const current = useTheme();
  const ref = useRef<HTMLDivElement>(null);
  const close = useCallback(() => setOpen(false), []);
  useDismiss(ref, open, close);

  return (
    <div className="theme-picker" ref={ref}>
      <button
        type="button"
        className={`theme-picker-button${open ? ' open' : ''}`}
        title="Theme"
        onClick={() => setOpen((o) => !o)}
      >
        <Palette size={12} />
      </button>
      {open && (
        <div className="theme-popover" role="menu">
          <div className="theme-popover-heading">Theme</div>
          <div className="theme-grid">
            {THEMES.map((theme) => {
              const selected = theme.id === current;
              return (
                <button
                  type="button"
                  key={theme.id}
                  role="menuitemradio"
                  aria-checked={selected}
                  className={`theme-entry${selected ? ' selected' : ''}`}
                  data-theme-id={theme.id}
                  onClick={() => {
                    useThemeStore.getState().setTheme(theme.id);
                    setOpen(false);
                  }}
                >
                  <span
                    className="theme-swatch"
                    style={{ background: theme.swatch, outlineColor: selected ? theme.swatch : 'transparent' }}
                  />
                  <span className="theme-name">{theme.name}</span>
                  {selected && <Check size={12} className="theme-check" />}
                </button>
              );
            })}
          </div>
        </div>
      )}
    </div>
  );
}
