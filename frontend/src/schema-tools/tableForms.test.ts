import { describe, expect, it } from 'vitest';
import type { ColumnInfo } from '../stores/types';
import { buildAlterTableSql } from './alter';
import { changeCreateColumn, columnCountText, createTableError, enabledFlags, firstCreateColumn } from './createTableForm';
import { newCreateTableColumn } from './ddl';
import { addedRow, hasChanges, keptCountText, loadedRows, removeRow, resetRows, rowCounts, rowState } from './structureRows';

describe('create-table form', () => {
  it.each([
    ['postgres', 'SERIAL', false],
    ['cockroachdb', 'SERIAL', false],
    ['sqlite', 'INTEGER', true],
    ['mariadb', 'INT', true],
    ['dynamodb', 'INT', true],
  ])('starts %s with an id key of type %s (auto-increment %s)', (kind, type, auto) => {
    expect(firstCreateColumn(kind)).toMatchObject({ name: 'id', type, primaryKey: true, autoIncrement: auto, notNull: true });
  });

  it('sets NOT NULL again with auto-increment, and clearing the key clears only auto-increment', () => {
    let c = newCreateTableColumn({ name: 'id', type: 'INT' });
    c = changeCreateColumn(c, { notNull: false });
    c = changeCreateColumn(c, { primaryKey: true });
    expect(c.notNull).toBe(false);
    c = changeCreateColumn(c, { autoIncrement: true });
    expect(c).toMatchObject({ notNull: true, primaryKey: true, autoIncrement: true });
    c = changeCreateColumn(c, { primaryKey: false });
    expect(c).toMatchObject({ notNull: true, primaryKey: false, autoIncrement: false });
  });

  it.each([
    ['sqlite', 'integer', { notNull: false, autoIncrement: true, unique: false }],
    ['sqlite', 'TEXT', { notNull: false, autoIncrement: false, unique: false }],
    ['postgres', 'SERIAL', { notNull: false, autoIncrement: false, unique: false }],
  ])('on a %s key of type %s the flags are %o', (kind, type, rules) => {
    expect(enabledFlags(kind, newCreateTableColumn({ type, primaryKey: true }))).toMatchObject(rules);
  });

  it('disables the default of an auto-increment column but keeps what was typed', () => {
    const c = changeCreateColumn(newCreateTableColumn({ type: 'INT', primaryKey: true, defaultValue: '4' }), { autoIncrement: true });
    expect(enabledFlags('mysql', c).defaultValue).toBe(false);
    expect(c.defaultValue).toBe('4');
  });

  it.each([
    [' ', [newCreateTableColumn({ name: '', type: '' })], 'Table name is required.'],
    ['t', [newCreateTableColumn({ name: 'a', type: 'INT' }), newCreateTableColumn({ name: '  ', type: '' })], 'All columns must have a name.'],
    ['t', [newCreateTableColumn({ name: 'a', type: ' ' })], 'All columns must have a type.'],
    ['t', [newCreateTableColumn({ name: 'a', type: 'INT' })], null],
  ])('checks %j first by name, then column names, then types', (name, columns, error) => {
    expect(createTableError(name, columns)).toBe(error);
  });

  it('counts columns and keys', () => {
    expect(columnCountText([newCreateTableColumn({ primaryKey: true })])).toBe('1 column \u00b7 1 PK');
    expect(columnCountText([newCreateTableColumn(), newCreateTableColumn()])).toBe('2 columns \u00b7 0 PK');
  });
});

describe('structure rows', () => {
  const info = (name: string, dataType: string, isNullable: boolean, isPrimaryKey = false): ColumnInfo => ({
    name,
    dataType,
    isNullable,
    isPrimaryKey,
  });
  const rows = () => loadedRows([info('id', 'integer', false, true), info('note', 'text', true)]);

  it('loads rows without defaults and takes the whole type where the definition was read', () => {
    expect(rows()[1]).toMatchObject({ id: 'orig-1', originalName: 'note', originalNotNull: false, defaultValue: '', deleted: false });
    const withDefinition = loadedRows([info('p', 'decimal', false)], new Map([['p', { fullType: 'decimal(10,2)', collation: null, defaultSql: null, autoIncrement: false, onUpdate: null, invisible: false, commentSql: null, restatable: true }]]));
    expect(withDefinition[0]).toMatchObject({ originalType: 'decimal(10,2)', type: 'decimal(10,2)' });
  });

  it('marks nothing for a default alone, and nothing after a drop is restored', () => {
    const edited = rows().map((r) => ({ ...r, defaultValue: '5' }));
    expect(hasChanges(rowCounts(edited))).toBe(false);
    expect(buildAlterTableSql('postgres', 's', 't', edited)).toBe('');
    const dropped = removeRow(rows(), 'orig-1');
    expect(rowState(dropped[1] ?? rows()[0]!)).toBe('dropped');
    const restored = dropped.map((r) => ({ ...r, deleted: false }));
    expect(hasChanges(rowCounts(restored))).toBe(false);
  });

  it('forgets a removed added row and resets everything else', () => {
    const grown = [...rows(), addedRow(['INTEGER'], 1), addedRow([], 2)];
    expect(grown.slice(2).map((r) => r.type)).toEqual(['INTEGER', 'VARCHAR(255)']);
    expect(rowCounts(removeRow(grown, 'new-1'))).toEqual({ added: 1, modified: 0, dropped: 0, kept: 3 });
    const changed = removeRow(grown, 'orig-0').map((r) => (r.id === 'orig-1' ? { ...r, name: 'x', notNull: true } : r));
    expect(rowCounts(changed)).toEqual({ added: 2, modified: 1, dropped: 1, kept: 3 });
    const reset = resetRows(changed);
    expect(hasChanges(rowCounts(reset))).toBe(false);
    expect(buildAlterTableSql('postgres', 's', 't', reset)).toBe('');
  });

  it('counts kept columns', () => {
    expect(keptCountText(1)).toBe('1 col');
    expect(keptCountText(3)).toBe('3 cols');
  });
});
