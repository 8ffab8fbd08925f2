import { currentWindowLabel } from './hostWindow';
import { invoke } from './transport';

/** Elements with this attribute move the window on a left press and maximise or restore it on a double click. */
export const DRAG_REGION_ATTRIBUTE = 'data-quenfeldb-drag-region';

function inDragRegion(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest(`[${DRAG_REGION_ATTRIBUTE}]`) !== null;
}

/** Installs the page-wide handling of drag regions; nothing happens outside a host. */
export function installDragRegions(): void {
  const label = currentWindowLabel();
  if (label === null) return;
  document.addEventListener('mousedown', (event) => {
    if (event.button !== 0 || event.detail !== 1 || !inDragRegion(event.target)) return;
    invoke('plugin:window|start_dragging', { label }).catch(() => {});
  });
  document.addEventListener('dblclick', (event) => {
    if (event.button !== 0 || !inDragRegion(event.target)) return;
    invoke('plugin:window|internal_toggle_maximize', { label }).catch(() => {});
  });
}
