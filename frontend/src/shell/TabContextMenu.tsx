import { useCallback, useRef } from 'react';
import { useTabStore } from '../stores/tabStore';
import { useDismiss } from './useDismiss';

export interface TabMenuAt {
  tabId: string;
  x: number;
  y: number;
}

interface Entry {
  label: string;
  action: () => void;
  enabled: boolean;
  shortcut: string;
}

const SEPARATOR = '---';

function entries(tabId: string, tabs: readonly string[]): Entry[] {
  const s = useTabStore.getState();
  const index = tabs.indexOf(tabId);
  const entry = (label: string, action: () => void, enabled = true): Entry => ({
    label,
    action,
    enabled,
    shortcut: '',
  });
  const separator = entry(SEPARATOR, () => {}, false);
  return [
    entry('Close', () => s.removeTab(tabId)),
    entry('Close Others', () => s.closeOtherTabs(tabId), tabs.length > 1),
    entry('Close to the Right', () => s.closeTabsToRight(tabId), index >= 0 && index < tabs.length - 1),
    entry('Close to the Left', () => s.closeTabsToLeft(tabId), index > 0),
    separator,
    entry('Close All', () => s.closeAllTabs()),
    separator,
    entry('Duplicate Tab', () => s.duplicateTab(tabId)),
  ];
}

interface Props {
  at: TabMenuAt;
  /** The open tabs' ids, in order. */
  tabIds: readonly string[];
  onClose(): void;
}

export function TabContextMenu({ at, tabIds, onClose }: Props) {
  const ref = useRef<HTMLDivElement>(null);
  const close = useCallback(() => onClose(), [onClose]);
  useDismiss(ref, true, close, true);

  return (
    <div ref={ref} className="context-menu glass-panel" role="menu" style={{ left: at.x, top: at.y }}>
      {entries(at.tabId, tabIds).map((e, i) =>
        e.label === SEPARATOR ? (
          <div key={i} className="context-menu-separator" role="separator" />
        ) : (
          <button
            type="button"
            key={i}
            role="menuitem"
            className="context-menu-entry"
            aria-disabled={!e.enabled}
            disabled={!e.enabled}
            onClick={() => {
              if (!e.enabled) return;
              e.action();
              onClose();
            }}
          >
            <span>{e.label}</span>
            {e.shortcut !== '' && <span className="context-menu-shortcut">{e.shortcut}</span>}
          </button>
        ),
      )}
    </div>
  );
}
