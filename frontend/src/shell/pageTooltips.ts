// In the desktop window the web view hands an element's title to the desktop,
// which draws it below the pointer: over the lower half of the element it
// names and over the menu a click on that element opens. There the page draws
// titles itself, beside the element (tipPlacement), and takes a tooltip away
// at a press until the pointer leaves the element. The title is lifted off
// the element while the pointer is on it, so the desktop has none to show,
// and put back when the pointer leaves.

import { tipPlacement } from './tipPlacement';

const SHOW_AFTER_MS = 600;

export function installPageTooltips(): void {
  const tip = document.createElement('div');
  tip.className = 'page-tooltip';
  tip.setAttribute('role', 'tooltip');

  let owner: Element | null = null;
  let text = '';
  let pressed = false;
  let timer: number | undefined;
  // A title the page sets again while the pointer is on its element is lifted too.
  const watch = new MutationObserver(() => {
    if (!owner) return;
    const fresh = owner.getAttribute('title');
    if (fresh === null) return;
    owner.removeAttribute('title');
    text = fresh;
    if (tip.isConnected) tip.textContent = text;
  });

  const hide = () => {
    window.clearTimeout(timer);
    tip.remove();
  };
  const release = () => {
    hide();
    watch.disconnect();
    if (owner && owner.getAttribute('title') === null) owner.setAttribute('title', text);
    owner = null;
    pressed = false;
  };
  const show = () => {
    if (!owner || !owner.isConnected || pressed || text === '') return;
    tip.textContent = text;
    document.body.append(tip);
    const at = tipPlacement(owner.getBoundingClientRect(), tip.getBoundingClientRect(), {
      width: window.innerWidth,
      height: window.innerHeight,
    });
    tip.style.left = `${at.left}px`;
    tip.style.top = `${at.top}px`;
  };

  document.addEventListener(
    'pointerover',
    (event) => {
      if (!event.isTrusted || !(event.target instanceof Element)) return;
      if (owner?.contains(event.target)) return;
      const next = event.target.closest('[title]');
      release();
      if (!next) return;
      owner = next;
      text = next.getAttribute('title') ?? '';
      next.removeAttribute('title');
      watch.observe(next, { attributes: true, attributeFilter: ['title'] });
      timer = window.setTimeout(show, SHOW_AFTER_MS);
    },
    true,
  );
  document.addEventListener(
    'pointerout',
    (event) => {
      if (!owner) return;
      const to = event.relatedTarget;
      if (to instanceof Node && owner.contains(to)) return;
      release();
    },
    true,
  );
  // A press may open a menu below the element: no tooltip until the pointer leaves it.
  const press = () => {
    pressed = true;
    hide();
  };
  document.addEventListener('pointerdown', press, true);
  document.addEventListener('keydown', press, true);
  document.addEventListener('wheel', hide, { capture: true, passive: true });
}
