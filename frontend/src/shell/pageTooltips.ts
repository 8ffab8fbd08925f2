// In the desktop window the desktop's tooltip would be drawn below the
// pointer: over the lower half of the element it names and over the menu a
// click on that element opens. The window shows none (the host turns its
// tooltips off), and the page draws titles itself, beside the element
// (tipPlacement), and takes a tooltip away at a press until the pointer
// leaves the element. Titles are only read, never changed: an element keeps
// its own title and name, and a tooltip shows what its element's title says
// now.

import { tipPlacement } from './tipPlacement';

const SHOW_AFTER_MS = 600;

export function installPageTooltips(): void {
  const tip = document.createElement('div');
  tip.className = 'page-tooltip';
  tip.setAttribute('role', 'tooltip');

  // The element under the pointer, and the one whose title it shows.
  let under: Element | null = null;
  let owner: Element | null = null;
  let pressed = false;
  let timer: number | undefined;

  const hide = () => {
    window.clearTimeout(timer);
    tip.remove();
  };
  const show = () => {
    const text = owner?.isConnected ? (owner.getAttribute('title') ?? '') : '';
    if (pressed || text === '' || !owner) {
      tip.remove();
      return;
    }
    tip.textContent = text;
    document.body.append(tip);
    const at = tipPlacement(owner.getBoundingClientRect(), tip.getBoundingClientRect(), {
      width: window.innerWidth,
      height: window.innerHeight,
    });
    tip.style.left = `${at.left}px`;
    tip.style.top = `${at.top}px`;
  };
  // A title set, changed or taken away under the pointer (one button that
  // React turns into another, say): the tooltip follows at once. Only the
  // pointer's element and its ancestors are watched: they decide the owner.
  const watch = new MutationObserver(() => {
    const next = under?.isConnected ? under.closest('[title]') : null;
    if (next !== owner) {
      hide();
      owner = next;
    } else if (tip.isConnected) {
      show();
    }
  });
  const watchAround = (element: Element) => {
    watch.disconnect();
    for (let at: Element | null = element; at; at = at.parentElement)
      watch.observe(at, { attributes: true, attributeFilter: ['title'] });
  };

  document.addEventListener(
    'pointerover',
    (event) => {
      if (!event.isTrusted || !(event.target instanceof Element)) return;
      under = event.target;
      watchAround(under);
      const next = under.closest('[title]');
      if (next === owner) return;
      hide();
      owner = next;
      pressed = false;
      if (owner) timer = window.setTimeout(show, SHOW_AFTER_MS);
    },
    true,
  );
  document.addEventListener(
    'pointerout',
    (event) => {
      // Within the page the next element's pointerover follows.
      if (event.relatedTarget instanceof Node && document.contains(event.relatedTarget)) return;
      hide();
      watch.disconnect();
      under = owner = null;
      pressed = false;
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
