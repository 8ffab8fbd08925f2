import { describe, expect, it } from 'vitest';
import type { JsonValue, QueryResult } from '../stores/types';
import { columnDefinitionQuery, mysqlDefaultSql, mysqlHasRenameColumn, sqlServerType } from './columnDefinitions';

const result = (names: string[], rows: JsonValue[][]): QueryResult => ({
  columns: names.map((name) => ({ name, dataType: 'text', isNullable: true, isPrimaryKey: false })),
  rows,
  affectedRows: 0,
  executionTimeMs: 0,
});

describe('MySQL-family definitions', () => {
  it('names the schema and table in hexadecimal, so quotes and backslashes cannot break out', () => {
    const sql = columnDefinitionQuery('mariadb', "o'k", 'a\\b')?.sql ?? '';
    expect(sql).toContain("TABLE_SCHEMA = CONVERT(X'6f276b' USING utf8mb4)");
    expect(sql).toContain("TABLE_NAME = CONVERT(X'615c62' USING utf8mb4)");
    expect(columnDefinitionQuery('postgres', 'a', 'b')).toBeNull();
  });

  it('reads each column by the answer column names, whatever their order', () => {
    const query = columnDefinitionQuery('mysql', 'd', 't');
    const answer = result(
      ['server_version', 'column_comment', 'column_name', 'extra', 'column_type', 'collation_name', 'column_default'],
      [
        ['10.11.6-MariaDB-0+deb12u1', 'net price', 'price', '', 'decimal(10,2) unsigned', null, '1.50'],
        ['10.11.6-MariaDB-0+deb12u1', '', 'id', 'auto_increment', 'int(11)', null, null],
        ['10.11.6-MariaDB-0+deb12u1', '', 'g', 'VIRTUAL GENERATED', 'int(11)', null, null],
        ['10.11.6-MariaDB-0+deb12u1', '', 'ts', 'on update current_timestamp()', 'timestamp', null, 'current_timestamp()'],
      ],
    );
    const read = query?.read(answer);
    expect(read?.server).toEqual({ renameColumn: true });
    expect(read?.definitions.get('price')).toEqual({
      fullType: 'decimal(10,2) unsigned',
      collation: null,
      defaultSql: '1.50',
      autoIncrement: false,
      onUpdate: null,
      invisible: false,
      commentSql: "'net price'",
      restatable: true,
    });
    expect(read?.definitions.get('id')).toMatchObject({ autoIncrement: true, defaultSql: null });
    expect(read?.definitions.get('g')?.restatable).toBe(false);
    expect(read?.definitions.get('ts')).toMatchObject({ onUpdate: 'current_timestamp()', defaultSql: 'current_timestamp()' });
  });

  it.each<[string | null, string, boolean, string | null]>([
    ["'it''s'", '', true, "'it''s'"],
    ['NULL', '', true, 'NULL'],
    [null, '', false, null],
    ["it's \\ here", '', false, "'it''s \\\\ here'"],
    ['0.00', '', false, "'0.00'"],
    ['CURRENT_TIMESTAMP', 'DEFAULT_GENERATED on update CURRENT_TIMESTAMP', false, 'CURRENT_TIMESTAMP'],
    ['(rand() * 10)', 'DEFAULT_GENERATED', false, '((rand() * 10))'],
    ["b'101'", '', false, "b'101'"],
  ])('default %s (extra %s, MariaDB %s) is written %s', (raw, extra, mariadb, sql) => {
    expect(mysqlDefaultSql(raw, extra, mariadb)).toBe(sql);
  });

  it.each([
    ['8.0.36', true],
    ['5.7.44-log', false],
    ['10.5.1-MariaDB', false],
    ['10.5.2-MariaDB', true],
    ['5.5.5-10.11.6-MariaDB-0+deb12u1', true],
    ['11.4.2-MariaDB', true],
    ['5.7.25-TiDB-v7.5.0', true],
  ])('server %s renames columns: %s', (version, yes) => {
    expect(mysqlHasRenameColumn(version)).toBe(yes);
  });
});

describe('SQL Server definitions', () => {
  it('asks sys.columns of the database for its table', () => {
    const sql = columnDefinitionQuery('sqlserver', 'sh]op', "o'k")?.sql ?? '';
    expect(sql).toContain('FROM [sh]]op].sys.columns c');
    expect(sql).toContain("OBJECT_ID(N'[sh]]op].[dbo].[o''k]')");
  });

  it.each([
    ['nvarchar', 80, 0, 0, 'nvarchar(40)'],
    ['nvarchar', -1, 0, 0, 'nvarchar(max)'],
    ['varchar', 12, 0, 0, 'varchar(12)'],
    ['varbinary', -1, 0, 0, 'varbinary(max)'],
    ['decimal', 9, 10, 2, 'decimal(10,2)'],
    ['datetime2', 8, 27, 7, 'datetime2(7)'],
    ['int', 4, 10, 0, 'int'],
  ])('%s of length %d, precision %d, scale %d is %s', (name, length, precision, scale, type) => {
    expect(sqlServerType(name, length, precision, scale)).toBe(type);
  });

  it('reads the full type, the collation and a computed column', () => {
    const answer = result(
      ['column_name', 'type_name', 'max_length', 'type_precision', 'type_scale', 'collation_name', 'is_computed', 'default_definition'],
      [
        ['name', 'nvarchar', 80, 0, 0, 'Latin1_General_CI_AS', false, "(N'x')"],
        ['total', 'int', 4, 10, 0, null, true, null],
      ],
    );
    const read = columnDefinitionQuery('sqlserver', 'd', 't')?.read(answer);
    expect(read?.definitions.get('name')).toMatchObject({
      fullType: 'nvarchar(40)',
      collation: 'Latin1_General_CI_AS',
      defaultSql: "(N'x')",
      restatable: true,
    });
    expect(read?.definitions.get('total')?.restatable).toBe(false);
  });
});
