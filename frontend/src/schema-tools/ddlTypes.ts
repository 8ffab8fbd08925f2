// Suggested column types per kind; the type fields accept any text.

const MYSQL_CREATE = [
  'INT', 'BIGINT', 'SMALLINT', 'TINYINT', 'VARCHAR(255)', 'VARCHAR(100)', 'CHAR(36)', 'TEXT', 'MEDIUMTEXT',
  'LONGTEXT', 'DECIMAL(10,2)', 'FLOAT', 'DOUBLE', 'DATE', 'DATETIME', 'TIMESTAMP', 'TIME', 'BOOLEAN', 'TINYINT(1)',
  'JSON', 'BLOB', 'LONGBLOB',
];

export const createTableTypes: Readonly<Record<string, readonly string[]>> = {
  mysql: MYSQL_CREATE,
  mariadb: [
    'INT', 'BIGINT', 'SMALLINT', 'TINYINT', 'VARCHAR(255)', 'CHAR(36)', 'TEXT', 'LONGTEXT', 'DECIMAL(10,2)', 'FLOAT',
    'DOUBLE', 'DATE', 'DATETIME', 'TIMESTAMP', 'BOOLEAN', 'JSON', 'BLOB',
  ],
  tidb: ['INT', 'BIGINT', 'VARCHAR(255)', 'TEXT', 'DECIMAL(10,2)', 'FLOAT', 'DATE', 'DATETIME', 'TIMESTAMP', 'BOOLEAN', 'JSON', 'BLOB'],
  postgres: [
    'INTEGER', 'BIGINT', 'SMALLINT', 'SERIAL', 'BIGSERIAL', 'VARCHAR(255)', 'TEXT', 'CHAR(36)', 'NUMERIC(10,2)', 'FLOAT',
    'DOUBLE PRECISION', 'DATE', 'TIMESTAMP', 'TIMESTAMPTZ', 'TIME', 'BOOLEAN', 'JSONB', 'JSON', 'UUID', 'BYTEA',
  ],
  cockroachdb: [
    'INT', 'BIGINT', 'VARCHAR(255)', 'TEXT', 'DECIMAL(10,2)', 'FLOAT', 'DATE', 'TIMESTAMP', 'TIMESTAMPTZ', 'BOOLEAN',
    'JSONB', 'UUID', 'BYTES', 'SERIAL',
  ],
  sqlite: ['INTEGER', 'TEXT', 'REAL', 'BLOB', 'NUMERIC', 'BOOLEAN', 'DATE', 'DATETIME'],
  sqlserver: [
    'INT', 'BIGINT', 'SMALLINT', 'TINYINT', 'NVARCHAR(255)', 'NVARCHAR(MAX)', 'VARCHAR(255)', 'CHAR(36)', 'DECIMAL(10,2)',
    'FLOAT', 'REAL', 'DATE', 'DATETIME', 'DATETIME2', 'DATETIMEOFFSET', 'BIT', 'UNIQUEIDENTIFIER', 'VARBINARY(MAX)',
  ],
};

export const genericCreateTableTypes: readonly string[] = [
  'INT', 'BIGINT', 'VARCHAR(255)', 'TEXT', 'DECIMAL(10,2)', 'FLOAT', 'DATE', 'DATETIME', 'TIMESTAMP', 'BOOLEAN', 'BLOB',
];

const MYSQL_STRUCTURE = [
  'INT', 'BIGINT', 'SMALLINT', 'TINYINT', 'FLOAT', 'DOUBLE', 'DECIMAL(10,2)', 'CHAR(255)', 'VARCHAR(255)', 'TEXT',
  'LONGTEXT', 'DATE', 'DATETIME', 'TIMESTAMP', 'BOOLEAN', 'JSON', 'BLOB',
];

export const structureEditorTypes: Readonly<Record<string, readonly string[]>> = {
  mysql: MYSQL_STRUCTURE,
  mariadb: MYSQL_STRUCTURE,
  tidb: [
    'INT', 'BIGINT', 'SMALLINT', 'TINYINT', 'FLOAT', 'DOUBLE', 'DECIMAL(10,2)', 'VARCHAR(255)', 'TEXT', 'DATE',
    'DATETIME', 'TIMESTAMP', 'BOOLEAN', 'JSON',
  ],
  postgres: [
    'INTEGER', 'BIGINT', 'SMALLINT', 'SERIAL', 'BIGSERIAL', 'REAL', 'DOUBLE PRECISION', 'NUMERIC(10,2)', 'CHAR(255)',
    'VARCHAR(255)', 'TEXT', 'DATE', 'TIMESTAMP', 'TIMESTAMPTZ', 'BOOLEAN', 'UUID', 'JSONB', 'BYTEA',
  ],
  cockroachdb: [
    'INT', 'BIGINT', 'FLOAT', 'DECIMAL(10,2)', 'VARCHAR(255)', 'TEXT', 'DATE', 'TIMESTAMP', 'TIMESTAMPTZ', 'BOOL', 'UUID',
    'JSONB', 'BYTES',
  ],
  sqlite: ['INTEGER', 'REAL', 'TEXT', 'BLOB', 'NUMERIC'],
  sqlserver: [
    'INT', 'BIGINT', 'SMALLINT', 'TINYINT', 'FLOAT', 'DECIMAL(10,2)', 'CHAR(255)', 'NVARCHAR(255)', 'TEXT', 'DATE',
    'DATETIME', 'DATETIME2', 'BIT', 'UNIQUEIDENTIFIER', 'VARBINARY(MAX)',
  ],
};

export const createTypesFor = (kind: string): readonly string[] => createTableTypes[kind] ?? genericCreateTableTypes;
export const structureTypesFor = (kind: string): readonly string[] => structureEditorTypes[kind] ?? MYSQL_STRUCTURE;
