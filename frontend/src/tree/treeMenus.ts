// The entries of the tree's context menus, by node and by whether the tree is in document mode.

export type MenuAction =
  | 'copy-name'
  | 'new-query'
  | 'er-diagram'
  | 'create-table'
  | 'refresh'
  | 'open-table'
  | 'edit-structure'
  | 'copy-query'
  | 'create-script'
  | 'rename'
  | 'truncate'
  | 'drop';

export type MenuEntry = { type: 'separator' } | { type: 'item'; action: MenuAction; label: string; danger: boolean };

const SEPARATOR: MenuEntry = { type: 'separator' };
const item = (action: MenuAction, label: string, danger = false): MenuEntry => ({ type: 'item', action, label, danger });

export function databaseMenu(documentMode: boolean): MenuEntry[] {
  return [
    item('copy-name', 'Copy name'),
    SEPARATOR,
    item('new-query', 'New query'),
    item('er-diagram', 'ER diagram'),
    ...(documentMode ? [] : [item('create-table', 'Create table')]),
    SEPARATOR,
    item('refresh', 'Refresh'),
  ];
}

export function tableMenu(documentMode: boolean): MenuEntry[] {
  return [
    item('open-table', 'Open table'),
    item('new-query', 'New query'),
    ...(documentMode ? [] : [item('edit-structure', 'Edit structure')]),
    SEPARATOR,
    item('copy-name', 'Copy name'),
    item('copy-query', documentMode ? 'Copy query' : 'Copy SELECT'),
    ...(documentMode
      ? []
      : [
          item('create-script', 'Create table script'),
          SEPARATOR,
          item('rename', 'Rename table'),
          item('truncate', 'Truncate table', true),
          item('drop', 'Drop table', true),
        ]),
    SEPARATOR,
    item('refresh', 'Refresh'),
  ];
}
