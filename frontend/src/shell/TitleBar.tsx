import { Database } from 'lucide-react';
import { useState } from 'react';
import { currentWindowLabel } from '../bridge/hostWindow';
import { windowClose, windowMinimize, windowToggleMaximize } from '../stores/plugins';
import { DRAG_REGION_ATTRIBUTE } from '../bridge/dragRegion';
import { ThemePicker } from './ThemePicker';
import { useWindowMaximized } from './useWindowMaximized';
import { WindowButton } from './WindowButton';

const ignore = () => {};

export function TitleBar() {
  const [label] = useState(currentWindowLabel);
  const maximized = useWindowMaximized(label);

  return (
    <header className="title-bar">
      <div className="title-bar-brand">
        <div className="title-bar-logo">
          <Database size={10} />
        </div>
        <span className="title-bar-title">Quenfel Database Management</span>
        <span className="title-bar-badge">BETA</span>
        <div className="title-bar-divider" />
        <ThemePicker />
      </div>
      <div className="title-bar-drag" {...{ [DRAG_REGION_ATTRIBUTE]: '' }} />
      {label !== null && (
        <div className="window-buttons">
          <WindowButton title="Minimize" glyph="minimize" action={() => windowMinimize(label).catch(ignore)} />
          <WindowButton
            title={maximized ? 'Restore' : 'Maximize'}
            glyph={maximized ? 'restore' : 'maximize'}
            action={() => windowToggleMaximize(label).catch(ignore)}
          />
          <WindowButton title="Close" glyph="close" danger action={() => windowClose(label).catch(ignore)} />
        </div>
      )}
    </header>
  );
}
