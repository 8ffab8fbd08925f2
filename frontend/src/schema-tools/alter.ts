// The structure editor's ALTER statements. Each statement carries the changes it
// makes, so that after a partial failure the rows can take the statements that
// ran as their new starting point and a second apply sends only the rest.

import { qualifiedTableName, quoteSqlIdentifier, sqlStringLiteral } from './ddl';
import { sqlGroup } from './sqlKinds';

/**
 * A column's whole definition as the catalogue holds it, for the statements that
 * restate a column (MySQL's CHANGE COLUMN, SQL Server's ALTER COLUMN).
 */
export interface ColumnDefinition {
  /** The type with its length, precision, scale and sign: decimal(10,2) unsigned, nvarchar(40). */
  fullType: string;
  collation: string | null;
  /** The text after DEFAULT, ready for the statement; null when the column has none. */
  defaultSql: string | null;
  autoIncrement: boolean;
  /** The expression after ON UPDATE, or null. */
  onUpdate: string | null;
  invisible: boolean;
  /** The comment as a string literal, or null. */
  commentSql: string | null;
  /** Generated and computed columns cannot be stated anew from these parts. */
  restatable: boolean;
}

export interface EditableColumn {
  id: string;
  originalName: string | null;
  originalType: string;
  originalNotNull: boolean;
  isPrimaryKey: boolean;
  name: string;
  type: string;
  notNull: boolean;
  defaultValue: string;
  deleted: boolean;
  /** Read from the catalogue where the kind restates columns; absent when it could not be read. */
  definition?: ColumnDefinition;
}

/** What the server offers beyond the kind's common ground. */
export interface AlterServer {
  /** MySQL 8, MariaDB 10.5.2 and TiDB rename a column without restating it. */
  renameColumn?: boolean;
}

export const isNewColumn = (c: EditableColumn) => c.originalName === null;
export const isDroppedColumn = (c: EditableColumn) => c.deleted && c.originalName !== null;
export const isModifiedColumn = (c: EditableColumn) =>
  c.originalName !== null &&
  !c.deleted &&
  (c.name !== c.originalName || c.type !== c.originalType || c.notNull !== c.originalNotNull);

export type ColumnChange = 'drop' | 'add' | 'rename' | 'retype' | 'nullability';

export interface AlterEffect {
  columnId: string;
  change: ColumnChange;
}

export interface AlterStatement {
  /** The statement with its closing semicolon. */
  sql: string;
  effects: AlterEffect[];
}

export interface AlterPlan {
  statements: AlterStatement[];
  /** Why the changes cannot be written without losing part of a column; null when they can. */
  refusal: string | null;
}

export const definitionUnreadText = (column: string) =>
  `The full definition of column ${column} could not be read from the catalogue, so it cannot be restated ` +
  'without losing its length, default or auto-increment; this change is refused.';

const CHARACTER_TYPE = /^\s*(?:(?:n|var|nvar)?char|(?:tiny|medium|long|n)?text|enum|set)\b/i;

const isRenamed = (c: EditableColumn) => c.name !== c.originalName;
const isRetyped = (c: EditableColumn) => c.type !== c.originalType;
const isRenulled = (c: EditableColumn) => c.notNull !== c.originalNotNull;
const isChanged = (c: EditableColumn) => isRenamed(c) || isRetyped(c) || isRenulled(c);
const nullClause = (c: EditableColumn) => (c.notNull ? ' NOT NULL' : ' NULL');
const defaultClause = (c: EditableColumn) => {
  const text = c.defaultValue.trim();
  return text === '' ? '' : ` DEFAULT ${text}`;
};

/** The column as MySQL's CHANGE COLUMN states it anew, keeping what the editor does not show. */
function mysqlRestated(c: EditableColumn, def: ColumnDefinition): string {
  const collation = def.collation !== null && CHARACTER_TYPE.test(c.type) ? ` COLLATE ${def.collation}` : '';
  const typed = c.defaultValue.trim();
  let fallback = def.defaultSql;
  // A NOT NULL column cannot keep a NULL default.
  if (fallback !== null && c.notNull && fallback.toUpperCase() === 'NULL') fallback = null;
  const defaultText = def.autoIncrement ? null : typed !== '' ? typed : fallback;
  return (
    `${c.type}${collation}${nullClause(c)}` +
    (defaultText !== null ? ` DEFAULT ${defaultText}` : '') +
    (def.onUpdate !== null ? ` ON UPDATE ${def.onUpdate}` : '') +
    (def.autoIncrement ? ' AUTO_INCREMENT' : '') +
    (def.invisible ? ' INVISIBLE' : '') +
    (def.commentSql !== null ? ` COMMENT ${def.commentSql}` : '')
  );
}

const restatedEffects = (c: EditableColumn): AlterEffect[] =>
  (['rename', 'retype', 'nullability'] as const).map((change) => ({ columnId: c.id, change }));

function mysqlPlan(q: (n: string) => string, t: string, cols: Parts, server: AlterServer): AlterPlan {
  const clauses: string[] = [];
  const effects: AlterEffect[] = [];
  let refusal: string | null = null;
  for (const c of cols.dropped) {
    clauses.push(`  DROP COLUMN ${q(c.originalName ?? '')}`);
    effects.push({ columnId: c.id, change: 'drop' });
  }
  for (const c of cols.added) {
    clauses.push(`  ADD COLUMN ${q(c.name)} ${c.type}${nullClause(c)}${defaultClause(c)}`);
    effects.push({ columnId: c.id, change: 'add' });
  }
  for (const c of cols.changed) {
    const onlyRenamed = !isRetyped(c) && !isRenulled(c) && c.defaultValue.trim() === '';
    if (onlyRenamed && server.renameColumn) {
      clauses.push(`  RENAME COLUMN ${q(c.originalName ?? '')} TO ${q(c.name)}`);
      effects.push({ columnId: c.id, change: 'rename' });
      continue;
    }
    if (!c.definition?.restatable) {
      refusal ??= definitionUnreadText(c.originalName ?? '');
      continue;
    }
    clauses.push(`  CHANGE COLUMN ${q(c.originalName ?? '')} ${q(c.name)} ${mysqlRestated(c, c.definition)}`);
    effects.push(...restatedEffects(c));
  }
  const statements = clauses.length > 0 ? [{ sql: `ALTER TABLE ${t}\n${clauses.join(',\n')};`, effects }] : [];
  return { statements: refusal ? [] : statements, refusal };
}

interface Parts {
  dropped: EditableColumn[];
  added: EditableColumn[];
  kept: EditableColumn[];
  changed: EditableColumn[];
}

function parts(columns: readonly EditableColumn[]): Parts {
  const kept = columns.filter((c) => c.originalName !== null && !c.deleted);
  return {
    dropped: columns.filter(isDroppedColumn),
    added: columns.filter((c) => isNewColumn(c) && !c.deleted),
    kept,
    changed: kept.filter(isChanged),
  };
}

export function planAlterTable(
  kind: string,
  database: string,
  table: string,
  columns: readonly EditableColumn[],
  server: AlterServer = {},
): AlterPlan {
  const q = (n: string) => quoteSqlIdentifier(kind, n);
  const group = sqlGroup(kind);
  const t = qualifiedTableName(kind, database, table);
  const cols = parts(columns);
  if (group === 'mysql') return mysqlPlan(q, t, cols, server);

  const statements: AlterStatement[] = [];
  let refusal: string | null = null;
  const add = (sql: string, ...effects: AlterEffect[]) => statements.push({ sql, effects });
  const of = (c: EditableColumn, change: ColumnChange): AlterEffect => ({ columnId: c.id, change });

  for (const c of cols.dropped) add(`ALTER TABLE ${t} DROP COLUMN ${q(c.originalName ?? '')};`, of(c, 'drop'));
  for (const c of cols.added) {
    const nullability = group === 'postgres' || group === 'sqlserver' ? nullClause(c) : c.notNull ? ' NOT NULL' : '';
    const keyword = group === 'sqlserver' ? 'ADD' : 'ADD COLUMN';
    add(`ALTER TABLE ${t} ${keyword} ${q(c.name)} ${c.type}${nullability}${defaultClause(c)};`, of(c, 'add'));
  }
  for (const c of cols.kept.filter(isRenamed)) {
    if (group === 'sqlserver') {
      const path = sqlStringLiteral(`${database}.dbo.${table}.${c.originalName ?? ''}`);
      add(`EXEC sp_rename ${path}, ${sqlStringLiteral(c.name)}, 'COLUMN';`, of(c, 'rename'));
    } else {
      add(`ALTER TABLE ${t} RENAME COLUMN ${q(c.originalName ?? '')} TO ${q(c.name)};`, of(c, 'rename'));
    }
  }
  if (group === 'postgres') {
    for (const c of cols.kept.filter(isRetyped)) add(`ALTER TABLE ${t} ALTER COLUMN ${q(c.name)} TYPE ${c.type};`, of(c, 'retype'));
    for (const c of cols.kept.filter(isRenulled)) {
      add(`ALTER TABLE ${t} ALTER COLUMN ${q(c.name)} ${c.notNull ? 'SET' : 'DROP'} NOT NULL;`, of(c, 'nullability'));
    }
  } else if (group === 'sqlserver') {
    for (const c of cols.kept.filter((k) => isRetyped(k) || isRenulled(k))) {
      if (!c.definition?.restatable) {
        refusal ??= definitionUnreadText(c.originalName ?? '');
        continue;
      }
      // Without COLLATE the column would fall back to the database's collation.
      const collation = c.definition.collation !== null && CHARACTER_TYPE.test(c.type) ? ` COLLATE ${c.definition.collation}` : '';
      add(`ALTER TABLE ${t} ALTER COLUMN ${q(c.name)} ${c.type}${collation}${nullClause(c)};`, of(c, 'retype'), of(c, 'nullability'));
    }
  }
  return { statements: refusal ? [] : statements, refusal };
}

/** The script of the plan; empty when no statement results or the plan is refused. */
export function buildAlterTableSql(
  kind: string,
  database: string,
  table: string,
  columns: readonly EditableColumn[],
  server: AlterServer = {},
): string {
  return planAlterTable(kind, database, table, columns, server)
    .statements.map((s) => s.sql)
    .join('\n');
}

/**
 * The rows once the given statements have run: dropped columns are gone, and
 * each change that ran becomes part of what the column is now.
 */
export function settleApplied(columns: readonly EditableColumn[], ran: readonly AlterStatement[]): EditableColumn[] {
  const changes = new Map<string, Set<ColumnChange>>();
  for (const effect of ran.flatMap((s) => s.effects)) {
    const set = changes.get(effect.columnId) ?? new Set<ColumnChange>();
    set.add(effect.change);
    changes.set(effect.columnId, set);
  }
  const out: EditableColumn[] = [];
  for (const c of columns) {
    const done = changes.get(c.id);
    if (!done) {
      out.push(c);
      continue;
    }
    if (done.has('drop')) continue;
    const next: EditableColumn = { ...c };
    if (done.has('add')) {
      next.originalName = c.name;
      next.originalType = c.type;
      next.originalNotNull = c.notNull;
      next.defaultValue = '';
    }
    if (done.has('rename')) next.originalName = c.name;
    if (done.has('retype')) next.originalType = c.type;
    if (done.has('nullability')) next.originalNotNull = c.notNull;
    if (next.definition && done.has('retype')) next.definition = { ...next.definition, fullType: c.type };
    out.push(next);
  }
  return out;
}
