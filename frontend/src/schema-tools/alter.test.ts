import { describe, expect, it } from 'vitest';
import {
  buildAlterTableSql,
  definitionUnreadText,
  isDroppedColumn,
  isModifiedColumn,
  isNewColumn,
  planAlterTable,
  settleApplied,
  type ColumnDefinition,
  type EditableColumn,
} from './alter';

let position = 0;
/** A loaded column: `was` as the catalogue listed it, `now` as edited. */
function loaded(name: string, type: string, notNull: boolean, now: Partial<EditableColumn> = {}): EditableColumn {
  return {
    id: `orig-${position++}`,
    originalName: name,
    originalType: type,
    originalNotNull: notNull,
    isPrimaryKey: false,
    name,
    type,
    notNull,
    defaultValue: '',
    deleted: false,
    ...now,
  };
}
const added = (name: string, type: string, notNull: boolean, defaultValue = ''): EditableColumn => ({
  ...loaded(name, type, notNull),
  id: `new-${position++}`,
  originalName: null,
  originalType: '',
  originalNotNull: false,
  defaultValue,
});
const def = (fields: Partial<ColumnDefinition>): ColumnDefinition => ({
  fullType: '',
  collation: null,
  defaultSql: null,
  autoIncrement: false,
  onUpdate: null,
  invisible: false,
  commentSql: null,
  restatable: true,
  ...fields,
});

describe('column predicates', () => {
  it('tells new, dropped and modified rows apart; the default plays no part', () => {
    expect(isNewColumn(added('a', 'INT', false))).toBe(true);
    expect(isDroppedColumn(added('a', 'INT', false))).toBe(false);
    expect(isDroppedColumn(loaded('a', 'INT', false, { deleted: true }))).toBe(true);
    expect(isModifiedColumn(loaded('a', 'INT', false, { defaultValue: '3' }))).toBe(false);
    expect(isModifiedColumn(loaded('a', 'INT', false, { notNull: true }))).toBe(true);
    expect(isModifiedColumn(loaded('a', 'INT', false, { name: 'b', deleted: true }))).toBe(false);
  });
});

describe('ALTER script per kind', () => {
  const mixed = () => [
    loaded('gone', 'text', false, { name: 'renamed too', deleted: true }),
    added('fresh', 'INT', true, " 0 "),
    loaded('a', 'integer', false, { name: 'b', notNull: true }),
    loaded('c', 'text', true, { type: 'VARCHAR(9)' }),
    loaded('same', 'text', false, { defaultValue: "'only default'" }),
  ];

  it.each<[string, string, string]>([
    [
      'postgres',
      'public',
      [
        'ALTER TABLE "public"."t" DROP COLUMN "gone";',
        'ALTER TABLE "public"."t" ADD COLUMN "fresh" INT NOT NULL DEFAULT 0;',
        'ALTER TABLE "public"."t" RENAME COLUMN "a" TO "b";',
        'ALTER TABLE "public"."t" ALTER COLUMN "c" TYPE VARCHAR(9);',
        'ALTER TABLE "public"."t" ALTER COLUMN "b" SET NOT NULL;',
      ].join('\n'),
    ],
    [
      'sqlite',
      '/x/app.db',
      [
        'ALTER TABLE "t" DROP COLUMN "gone";',
        'ALTER TABLE "t" ADD COLUMN "fresh" INT NOT NULL DEFAULT 0;',
        'ALTER TABLE "t" RENAME COLUMN "a" TO "b";',
      ].join('\n'),
    ],
    [
      'redis',
      '0',
      [
        'ALTER TABLE "0"."t" DROP COLUMN "gone";',
        'ALTER TABLE "0"."t" ADD COLUMN "fresh" INT NOT NULL DEFAULT 0;',
        'ALTER TABLE "0"."t" RENAME COLUMN "a" TO "b";',
      ].join('\n'),
    ],
  ])('%s', (kind, db, sql) => {
    expect(buildAlterTableSql(kind, db, 't', mixed())).toBe(sql);
  });

  it('gives the empty text for no changes in every group', () => {
    for (const kind of ['mysql', 'postgres', 'sqlite', 'sqlserver', 'dynamodb']) {
      expect(buildAlterTableSql(kind, 'd', 't', [loaded('a', 'int', true, { defaultValue: '1' })])).toBe('');
    }
  });

  it('MySQL: one statement; a restated column keeps length, sign, default, auto-increment, collation and comment', () => {
    const columns = [
      loaded('old', 'int(11)', false, { deleted: true }),
      added('n`ew', 'VARCHAR(5)', false),
      loaded('price', 'decimal(10,2) unsigned', true, {
        notNull: false,
        definition: def({ fullType: 'decimal(10,2) unsigned', defaultSql: '1.50', commentSql: "'net'" }),
      }),
      loaded('id', 'int(11)', true, { name: 'key', definition: def({ fullType: 'int(11)', autoIncrement: true }) }),
      loaded('title', 'varchar(40)', false, {
        type: 'varchar(80)',
        definition: def({ fullType: 'varchar(40)', collation: 'utf8mb4_bin', defaultSql: "'x'" }),
      }),
      loaded('stamp', 'timestamp', false, {
        notNull: true,
        definition: def({ fullType: 'timestamp', defaultSql: 'NULL', onUpdate: 'current_timestamp()' }),
      }),
    ];
    expect(buildAlterTableSql('mariadb', 'shop', 't', columns)).toBe(
      [
        'ALTER TABLE `shop`.`t`',
        '  DROP COLUMN `old`,',
        '  ADD COLUMN `n``ew` VARCHAR(5) NULL,',
        "  CHANGE COLUMN `price` `price` decimal(10,2) unsigned NULL DEFAULT 1.50 COMMENT 'net',",
        '  CHANGE COLUMN `id` `key` int(11) NOT NULL AUTO_INCREMENT,',
        "  CHANGE COLUMN `title` `title` varchar(80) COLLATE utf8mb4_bin NULL DEFAULT 'x',",
        '  CHANGE COLUMN `stamp` `stamp` timestamp NOT NULL ON UPDATE current_timestamp();',
      ].join('\n'),
    );
  });

  it('MySQL: a default typed in the editor replaces the catalogue one, and a bare rename uses RENAME COLUMN where the server has it', () => {
    const columns = [
      loaded('a', 'int(11)', false, { name: 'b', definition: def({ fullType: 'int(11)', defaultSql: '7' }) }),
      loaded('c', 'int(11)', false, { notNull: true, defaultValue: '9', definition: def({ fullType: 'int(11)', defaultSql: '7' }) }),
    ];
    expect(buildAlterTableSql('mysql', 'd', 't', columns, { renameColumn: true })).toBe(
      'ALTER TABLE `d`.`t`\n  RENAME COLUMN `a` TO `b`,\n  CHANGE COLUMN `c` `c` int(11) NOT NULL DEFAULT 9;',
    );
    expect(buildAlterTableSql('mysql', 'd', 't', columns.slice(0, 1))).toBe(
      'ALTER TABLE `d`.`t`\n  CHANGE COLUMN `a` `b` int(11) NULL DEFAULT 7;',
    );
  });

  it.each([
    ['a MySQL column restated without its definition', 'tidb', loaded('p', 'decimal', true, { notNull: false })],
    ['a MySQL rename on a server without RENAME COLUMN', 'mysql', loaded('p', 'decimal', true, { name: 'q' })],
    ['a MySQL generated column', 'mariadb', loaded('g', 'int', false, { notNull: true, definition: def({ restatable: false }) })],
    ['a SQL Server nullability change without the definition', 'sqlserver', loaded('p', 'nvarchar', true, { notNull: false })],
  ])('refuses %s rather than narrowing it', (_what, kind, column) => {
    const plan = planAlterTable(kind, 'd', 't', [added('x', 'INT', false), column]);
    expect(plan).toEqual({ statements: [], refusal: definitionUnreadText(column.originalName ?? '') });
  });

  it('SQL Server: no COLUMN keyword on ADD, sp_rename for names, ALTER COLUMN with the full type and collation', () => {
    const columns = [
      loaded('x', 'int', false, { deleted: true }),
      added('n', 'NVARCHAR(5)', true, "N'a'"),
      loaded("o'ld", 'nvarchar(40)', true, {
        name: 'new',
        notNull: false,
        definition: def({ fullType: 'nvarchar(40)', collation: 'Latin1_General_CS_AS' }),
      }),
      loaded('when', 'datetimeoffset(7)', false, {
        notNull: true,
        definition: def({ fullType: 'datetimeoffset(7)', collation: null }),
      }),
      loaded('only', 'decimal(10,2)', false, { name: 'renamed' }),
    ];
    expect(buildAlterTableSql('sqlserver', 'shop', 't', columns)).toBe(
      [
        'ALTER TABLE [shop].[dbo].[t] DROP COLUMN [x];',
        "ALTER TABLE [shop].[dbo].[t] ADD [n] NVARCHAR(5) NOT NULL DEFAULT N'a';",
        "EXEC sp_rename 'shop.dbo.t.o''ld', 'new', 'COLUMN';",
        "EXEC sp_rename 'shop.dbo.t.only', 'renamed', 'COLUMN';",
        'ALTER TABLE [shop].[dbo].[t] ALTER COLUMN [new] nvarchar(40) COLLATE Latin1_General_CS_AS NULL;',
        'ALTER TABLE [shop].[dbo].[t] ALTER COLUMN [when] datetimeoffset(7) NOT NULL;',
      ].join('\n'),
    );
  });
});

describe('after a partial failure', () => {
  it('sends only what did not run: re-running "drop a; rename b to a" would drop the renamed column', () => {
    const columns = [
      loaded('a', 'integer', false, { deleted: true }),
      loaded('b', 'integer', false, { name: 'a' }),
      loaded('c', 'text', false, { type: 'nonsense', notNull: true }),
      added('d', 'INT', false),
    ];
    const plan = planAlterTable('postgres', 'public', 't', columns);
    expect(plan.statements.map((s) => s.sql)).toEqual([
      'ALTER TABLE "public"."t" DROP COLUMN "a";',
      'ALTER TABLE "public"."t" ADD COLUMN "d" INT NULL;',
      'ALTER TABLE "public"."t" RENAME COLUMN "b" TO "a";',
      'ALTER TABLE "public"."t" ALTER COLUMN "c" TYPE nonsense;',
      'ALTER TABLE "public"."t" ALTER COLUMN "c" SET NOT NULL;',
    ]);
    // The retype failed: the drop, the add and the rename had run.
    const settled = settleApplied(columns, plan.statements.slice(0, 3));
    expect(settled.map((c) => [c.originalName, c.name, isModifiedColumn(c), isNewColumn(c)])).toEqual([
      ['a', 'a', false, false],
      ['c', 'c', true, false],
      ['d', 'd', false, false],
    ]);
    expect(buildAlterTableSql('postgres', 'public', 't', settled)).toBe(
      'ALTER TABLE "public"."t" ALTER COLUMN "c" TYPE nonsense;\nALTER TABLE "public"."t" ALTER COLUMN "c" SET NOT NULL;',
    );
  });

  it('keeps a change of a column whose other statement ran', () => {
    const columns = [loaded('c', 'text', false, { name: 'k', notNull: true })];
    const plan = planAlterTable('postgres', 's', 't', columns);
    const settled = settleApplied(columns, plan.statements.slice(0, 1));
    expect(buildAlterTableSql('postgres', 's', 't', settled)).toBe('ALTER TABLE "s"."t" ALTER COLUMN "k" SET NOT NULL;');
  });
});
