import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

/** A local storage in memory and a root element that records its data-theme attribute. */
function fakePage(stored: Record<string, string> = {}) {
  const items = new Map(Object.entries(stored));
  const writes: string[] = [];
  const storage = {
    getItem: (k: string) => items.get(k) ?? null,
    setItem: (k: string, v: string) => {
      writes.push(k);
      items.set(k, v);
    },
    removeItem: (k: string) => items.delete(k),
  };
  const attributes = new Map<string, string>();
  const root = {
    setAttribute: (k: string, v: string) => attributes.set(k, v),
    removeAttribute: (k: string) => attributes.delete(k),
  };
  vi.stubGlobal('localStorage', storage);
  vi.stubGlobal('document', { documentElement: root });
  return { items, writes, theme: () => attributes.get('data-theme') };
}

async function load() {
  vi.resetModules();
  const [layout, font, theme] = await Promise.all([
    import('./layoutStore'),
    import('./fontSizeStore'),
    import('./themeStore'),
  ]);
  return { layout: layout.useLayoutStore, font: font.useFontSizeStore, theme: theme.useThemeStore };
}

describe('display preferences', () => {
  beforeEach(() => vi.spyOn(console, 'error').mockImplementation(() => {}));
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it('start with their defaults and write nothing until changed', async () => {
    const page = fakePage();
    const { layout, font, theme } = await load();
    expect(layout.getState()).toMatchObject({ editorHeightPct: 45, resultsCollapsed: false });
    expect(font.getState().fontSize).toBe(12);
    expect(theme.getState().theme).toBe('dark');
    expect(page.writes).toEqual([]);
    expect(page.theme()).toBeUndefined();
  });

  it.each([
    [5, 15],
    [50, 50],
    [99, 85],
  ])('limits the editor height %i to %i', async (value, limited) => {
    fakePage();
    const { layout } = await load();
    layout.getState().setEditorHeightPct(value);
    expect(layout.getState().editorHeightPct).toBe(limited);
    layout.getState().resetEditorHeightPct();
    expect(layout.getState().editorHeightPct).toBe(45);
  });

  it('keeps the text size between 10 and 16', async () => {
    fakePage();
    const { font } = await load();
    for (let i = 0; i < 5; i++) font.getState().increase();
    expect(font.getState().fontSize).toBe(16);
    for (let i = 0; i < 10; i++) font.getState().decrease();
    expect(font.getState().fontSize).toBe(10);
  });

  it('write the whole state in the stored form and read it back', async () => {
    const page = fakePage();
    let stores = await load();
    stores.layout.getState().toggleResultsCollapsed();
    stores.font.getState().increase();
    stores.theme.getState().setTheme('blue');
    expect(JSON.parse(page.items.get('quenfeldb-layout') ?? '')).toEqual({
      state: { editorHeightPct: 45, resultsCollapsed: true },
      version: 0,
    });
    expect(JSON.parse(page.items.get('quenfeldb-font-size') ?? '')).toEqual({ state: { fontSize: 13 }, version: 0 });
    expect(page.theme()).toBe('blue');

    fakePage(Object.fromEntries(page.items));
    stores = await load();
    expect(stores.layout.getState().resultsCollapsed).toBe(true);
    expect(stores.font.getState().fontSize).toBe(13);
    expect(stores.theme.getState().theme).toBe('blue');
  });

  it.each<[string, string | undefined, object]>([
    ['another version is ignored', '{"state":{"editorHeightPct":70},"version":1}', { editorHeightPct: 45 }],
    ['no version is read', '{"state":{"editorHeightPct":70}}', { editorHeightPct: 70, resultsCollapsed: false }],
    ['a stored value is not limited again', '{"state":{"editorHeightPct":5},"version":0}', { editorHeightPct: 5 }],
    ['unreadable text leaves the defaults', '{not json', { editorHeightPct: 45 }],
  ])('layout: %s', async (_name, stored, expected) => {
    fakePage(stored === undefined ? {} : { 'quenfeldb-layout': stored });
    const { layout } = await load();
    expect(layout.getState()).toMatchObject(expected);
  });

  it.each([
    ['dark', undefined],
    ['rose', 'rose'],
    ['unknown', 'unknown'],
  ])('a stored theme %s is applied as the page loads', async (id, attribute) => {
    const page = fakePage({ 'quenfeldb-theme': JSON.stringify({ state: { theme: id }, version: 0 }) });
    await load();
    expect(page.theme()).toBe(attribute);
  });

  it('picking Dark removes the attribute', async () => {
    const page = fakePage();
    const { theme } = await load();
    theme.getState().setTheme('emerald');
    theme.getState().setTheme('dark');
    expect(page.theme()).toBeUndefined();
    expect(theme.getState().theme).toBe('dark');
  });
});
