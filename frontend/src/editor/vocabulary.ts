// The fixed words the completion providers offer or read.

export const sqlKeywords = [
  'SELECT', 'FROM', 'WHERE', 'INSERT', 'INTO', 'UPDATE', 'DELETE', 'JOIN', 'LEFT JOIN', 'RIGHT JOIN',
  'INNER JOIN', 'OUTER JOIN', 'CROSS JOIN', 'ON', 'AND', 'OR', 'NOT', 'IN', 'LIKE', 'BETWEEN',
  'ORDER BY', 'GROUP BY', 'HAVING', 'LIMIT', 'OFFSET', 'AS', 'DISTINCT', 'ALL', 'EXISTS', 'ANY',
  'COUNT', 'SUM', 'AVG', 'MIN', 'MAX', 'CREATE', 'ALTER', 'DROP', 'TRUNCATE', 'TABLE',
  'DATABASE', 'INDEX', 'VIEW', 'SET', 'VALUES', 'NULL', 'IS', 'UNION', 'UNION ALL', 'INTERSECT',
  'EXCEPT', 'CASE', 'WHEN', 'THEN', 'ELSE', 'END', 'DESC', 'ASC', 'PRIMARY KEY', 'FOREIGN KEY',
  'REFERENCES', 'DEFAULT', 'AUTO_INCREMENT', 'UNIQUE', 'SHOW', 'DESCRIBE', 'EXPLAIN', 'USE', 'BEGIN', 'COMMIT',
  'ROLLBACK', 'TRUE', 'FALSE', 'CONCAT', 'SUBSTRING', 'REPLACE', 'TRIM', 'UPPER', 'LOWER', 'NOW',
  'CURDATE', 'DATE', 'YEAR', 'MONTH', 'DAY', 'COALESCE', 'IFNULL', 'NULLIF', 'CAST',
] as const;

export const tableContextWords: ReadonlySet<string> = new Set(['FROM', 'JOIN', 'INTO', 'UPDATE', 'TABLE']);

export const columnContextWords: ReadonlySet<string> = new Set([
  'SELECT', 'WHERE', 'SET', 'ON', 'AND', 'OR', 'BY', 'HAVING',
]);

export const aliasStopWords: ReadonlySet<string> = new Set([
  'ON', 'WHERE', 'SET', 'INNER', 'LEFT', 'RIGHT', 'OUTER', 'CROSS', 'JOIN', 'AND', 'OR', 'NOT', 'AS',
  'SELECT', 'FROM', 'ORDER', 'GROUP', 'HAVING', 'LIMIT', 'OFFSET', 'UNION', 'INTO', 'VALUES',
]);

export interface LabelledWord {
  label: string;
  detail: string;
}

export const mongoCommandKeys: readonly LabelledWord[] = [
  { label: 'find', detail: 'Collection to query' },
  { label: 'filter', detail: 'Query filter document' },
  { label: 'limit', detail: 'Max documents to return' },
  { label: 'skip', detail: 'Documents to skip' },
  { label: 'sort', detail: 'Sort specification' },
  { label: 'projection', detail: 'Fields to include/exclude' },
  { label: 'db', detail: 'Target database name' },
];

export const mongoQueryOperators: readonly LabelledWord[] = [
  { label: '$eq', detail: 'Matches values equal to' },
  { label: '$ne', detail: 'Matches values not equal to' },
  { label: '$gt', detail: 'Greater than' },
  { label: '$gte', detail: 'Greater than or equal' },
  { label: '$lt', detail: 'Less than' },
  { label: '$lte', detail: 'Less than or equal' },
  { label: '$in', detail: 'Matches any value in array' },
  { label: '$nin', detail: 'Matches none of values in array' },
  { label: '$regex', detail: 'Regular expression match' },
  { label: '$exists', detail: 'Field existence check' },
  { label: '$type', detail: 'BSON type check' },
  { label: '$and', detail: 'Logical AND' },
  { label: '$or', detail: 'Logical OR' },
  { label: '$not', detail: 'Logical NOT' },
  { label: '$nor', detail: 'Logical NOR' },
  { label: '$all', detail: 'Matches arrays containing all' },
  { label: '$size', detail: 'Matches array length' },
  { label: '$elemMatch', detail: 'Match array element' },
];
