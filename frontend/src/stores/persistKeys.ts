/** Local-storage keys of the persisted display preferences, one per store. */
export const PERSIST_KEYS = {
  theme: 'quenfeldb-theme',
  layout: 'quenfeldb-layout',
  fontSize: 'quenfeldb-font-size',
} as const;

/** The stored form's version; a value with another version is ignored. */
export const PERSIST_VERSION = 0;
