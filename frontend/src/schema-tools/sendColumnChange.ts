import * as commands from '../stores/commands';
import type { ColumnChange } from './columnQueue';

const orNull = (text: string) => (text === '' ? null : text);

/** One queued change as its back-end command; an empty default goes as null. */
export function sendColumnChange(connectionId: string, database: string, table: string, c: ColumnChange): Promise<null> {
  switch (c.type) {
    case 'add':
      return commands.add_column(connectionId, database, table, c.name, c.dataType, c.nullable, orNull(c.defaultValue));
    case 'drop':
      return commands.drop_column(connectionId, database, table, c.name);
    case 'rename':
      return commands.rename_column(connectionId, database, table, c.oldName, c.newName);
    case 'modify':
      return commands.modify_column(connectionId, database, table, c.name, c.dataType, c.nullable, orNull(c.defaultValue));
  }
}
