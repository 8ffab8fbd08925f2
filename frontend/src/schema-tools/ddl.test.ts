import { describe, expect, it } from 'vitest';
import {
  buildCreateTableSql,
  buildDropOrTruncateSql,
  buildRenameTableSql,
  newCreateTableColumn,
  qualifiedTableName,
  quoteSqlIdentifier,
  splitSqlStatements,
  supportsAutoIncrement,
  type CreateTableColumn,
} from './ddl';

const col = (fields: Partial<Omit<CreateTableColumn, 'id'>>) => newCreateTableColumn(fields);

describe('identifiers and table references', () => {
  it.each([
    ['mysql', 'a`b', '`a``b`'],
    ['tidb', 'x', '`x`'],
    ['sqlserver', 'a]b[', '[a]]b[]'],
    ['postgres', 'a"b', '"a""b"'],
    ['sqlite', 'ü "x"', '"ü ""x"""'],
    ['redis', 'k', '"k"'],
  ])('%s quotes %s as %s', (kind, name, quoted) => {
    expect(quoteSqlIdentifier(kind, name)).toBe(quoted);
  });

  it.each([
    ['sqlite', '/tmp/a.db', 't', '"t"'],
    ['sqlserver', 'shop', 't', '[shop].[dbo].[t]'],
    ['mariadb', 'shop', 't', '`shop`.`t`'],
    ['cockroachdb', 'public', 't', '"public"."t"'],
    ['dynamodb', 'eu-west-1', 't', '"eu-west-1"."t"'],
  ])('%s refers to %s / %s as %s', (kind, db, table, ref) => {
    expect(qualifiedTableName(kind, db, table)).toBe(ref);
  });
});

describe('CREATE TABLE', () => {
  const idSerial = () => col({ name: 'id', type: 'SERIAL', primaryKey: true });
  const nameText = () => col({ name: 'name', type: 'TEXT', defaultValue: "'x'" });

  it.each<[string, string, string, () => CreateTableColumn[], string]>([
    [
      'PostgreSQL, the worked example',
      'postgres', 'public', () => [idSerial(), nameText()],
      'CREATE TABLE "public"."users" (\n  "id" SERIAL NOT NULL,\n  "name" TEXT NOT NULL DEFAULT \'x\',\n  PRIMARY KEY ("id")\n);',
    ],
    [
      'MySQL: AUTO_INCREMENT never takes a default; a key is NOT NULL even with the flag cleared; no type is no type',
      'mysql', 'shop',
      () => [
        col({ name: 'id', type: 'INT', primaryKey: true, autoIncrement: true, notNull: false, defaultValue: '5' }),
        col({ name: 'note', type: '', notNull: false, unique: true, defaultValue: "'n'" }),
      ],
      'CREATE TABLE `shop`.`users` (\n  `id` INT AUTO_INCREMENT NOT NULL,\n  `note` NULL UNIQUE DEFAULT \'n\',\n' +
        '  PRIMARY KEY (`id`)\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;',
    ],
    [
      'SQL Server: IDENTITY, UNIQUE before the default, a named clustered key',
      'sqlserver', 'shop',
      () => [
        col({ name: 'id', type: 'INT', primaryKey: true, autoIncrement: true }),
        col({ name: 'code', type: '', unique: true, defaultValue: "N'a'" }),
      ],
      'CREATE TABLE [shop].[dbo].[users] (\n  [id] INT IDENTITY(1,1) NOT NULL,\n  [code] NOT NULL UNIQUE DEFAULT N\'a\',\n' +
        '  CONSTRAINT [PK_users] PRIMARY KEY CLUSTERED ([id])\n);',
    ],
    [
      'SQLite: one integer key with AUTOINCREMENT; the file path is not a schema',
      'sqlite', '/data/app.db',
      () => [col({ name: 'id', type: 'integer', primaryKey: true, autoIncrement: true }), col({ name: 'n', type: 'TEXT', notNull: false })],
      'CREATE TABLE "users" (\n  "id" integer PRIMARY KEY AUTOINCREMENT,\n  "n" TEXT\n);',
    ],
    [
      'SQLite: two key columns get a key clause and keep NOT NULL on their lines',
      'sqlite', 'main',
      () => [col({ name: 'a', type: 'INTEGER', primaryKey: true }), col({ name: 'b', type: 'TEXT', primaryKey: true, notNull: false })],
      'CREATE TABLE "users" (\n  "a" INTEGER NOT NULL,\n  "b" TEXT,\n  PRIMARY KEY ("a", "b")\n);',
    ],
    [
      'SQLite: a sole non-INTEGER key keeps its NOT NULL, as SQLite would let NULL keys in',
      'sqlite', 'main',
      () => [col({ name: 'code', type: 'TEXT', primaryKey: true }), col({ name: 'v', type: 'INT', primaryKey: false })],
      'CREATE TABLE "users" (\n  "code" TEXT PRIMARY KEY NOT NULL,\n  "v" INT NOT NULL\n);',
    ],
    [
      'SQLite: the row id key needs no NOT NULL',
      'sqlite', 'main',
      () => [col({ name: 'id', type: ' Integer ', primaryKey: true })],
      'CREATE TABLE "users" (\n  "id"  Integer  PRIMARY KEY\n);',
    ],
    [
      'generic kinds write the PostgreSQL form; an empty database leaves the name alone',
      'redis', '',
      () => [col({ name: '', type: '' })],
      'CREATE TABLE "users" (\n  "col" NOT NULL\n);',
    ],
  ])('%s', (_what, kind, db, columns, sql) => {
    expect(buildCreateTableSql(kind, db, ' users ', columns())).toBe(sql);
  });

  it('gives nothing for a blank table name or no columns', () => {
    expect(buildCreateTableSql('postgres', 'public', '  ', [idSerial()])).toBe('');
    expect(buildCreateTableSql('postgres', 'public', 'users', [])).toBe('');
  });

  it('names the SQL Server key after the table reduced to word characters', () => {
    const sql = buildCreateTableSql('sqlserver', '', 'order-lines 2024', [col({ name: 'id', type: 'INT', primaryKey: true })]);
    expect(sql).toContain('CONSTRAINT [PK_order_lines_2024] PRIMARY KEY CLUSTERED ([id])');
    expect(sql.startsWith('CREATE TABLE [order-lines 2024] (')).toBe(true);
  });

  it('counts column ids across every dialog', () => {
    const a = newCreateTableColumn();
    const b = newCreateTableColumn({ name: 'x' });
    expect(Number(b.id.slice(4))).toBe(Number(a.id.slice(4)) + 1);
    expect(a).toMatchObject({ name: '', type: '', notNull: true, primaryKey: false, autoIncrement: false, unique: false });
  });

  it.each([
    ['postgres', 'INTEGER', false],
    ['cockroachdb', 'INT', false],
    ['sqlite', ' integer ', true],
    ['sqlite', 'INT', false],
    ['mysql', 'VARCHAR(10)', true],
    ['sqlserver', 'INT', true],
  ])('auto-increment for %s %s: %s', (kind, type, ok) => {
    expect(supportsAutoIncrement(kind, type)).toBe(ok);
  });
});

describe('DROP, TRUNCATE and rename', () => {
  it.each([
    ['drop', 'sqlite', 'DROP TABLE "t";'],
    ['truncate', 'sqlite', 'DELETE FROM "t";'],
    ['drop', 'mysql', 'DROP TABLE `db`.`t`;'],
    ['truncate', 'postgres', 'TRUNCATE TABLE "db"."t";'],
    ['truncate', 'sqlserver', 'TRUNCATE TABLE [db].[dbo].[t];'],
    ['drop', 'dynamodb', 'DROP TABLE "db"."t";'],
  ] as const)('%s on %s', (operation, kind, sql) => {
    expect(buildDropOrTruncateSql(operation, kind, 'db', 't')).toBe(sql);
  });

  it.each([
    ['mariadb', 'RENAME TABLE `db`.`old` TO `db`.`new`;'],
    ['postgres', 'ALTER TABLE "db"."old" RENAME TO "new";'],
    ['sqlite', 'ALTER TABLE "old" RENAME TO "new";'],
    ['redis', 'ALTER TABLE "old" RENAME TO "new";'],
    ['sqlserver', "EXEC sp_rename 'db.dbo.old', 'new';"],
  ])('rename on %s', (kind, sql) => {
    expect(buildRenameTableSql(kind, 'db', 'old', 'new')).toBe(sql);
  });

  it('doubles single quotes inside the SQL Server literals', () => {
    expect(buildRenameTableSql('sqlserver', 'd', "o'k", "n'ew")).toBe("EXEC sp_rename 'd.dbo.o''k', 'n''ew';");
  });
});

describe('statement split', () => {
  it.each([
    ['three lines', 'A;\nB;\nC;', ['A', 'B', 'C']],
    ['blanks after a semicolon', 'A;  \t\n  B; \r\n\nC;   ', ['A', 'B', 'C']],
    ['a semicolon inside a line stays', "SELECT ';' ; x;\nB;", ["SELECT ';' ; x", 'B']],
    ['one statement of several clauses', 'ALTER TABLE t\n  DROP COLUMN a,\n  ADD COLUMN b INT NULL;', ['ALTER TABLE t\n  DROP COLUMN a,\n  ADD COLUMN b INT NULL']],
    ['no semicolon at the end', 'A;\nB', ['A', 'B']],
    ['nothing', ' \n ', []],
  ])('%s', (_what, script, pieces) => {
    expect(splitSqlStatements(script)).toEqual(pieces);
  });
});
