// CREATE TABLE text of a PostgreSQL table, rebuilt from the catalogue.
#include "db/error.hpp"
#include "db/postgres/postgres_session.hpp"
#include "db/sql_helpers.hpp"

namespace qdb {

namespace {

// The catalogue reports a negative scale (numeric(3,-6)) in the eleven
// bits of the type modifier, 2042 for -6; scales run from -1000 to 1000.
// The one-byte "char" keeps its quotes: CHAR is the blank-padded type.
const pg::OwnSql kDdlColumnsSql{R"sql(
SELECT column_name,
       CASE WHEN data_type OPERATOR(pg_catalog.=) 'character varying'
              THEN 'VARCHAR' OPERATOR(pg_catalog.||)
                   COALESCE('(' OPERATOR(pg_catalog.||) character_maximum_length::pg_catalog.text
                            OPERATOR(pg_catalog.||) ')', '')
            WHEN data_type OPERATOR(pg_catalog.=) 'character'
              THEN 'CHAR' OPERATOR(pg_catalog.||)
                   COALESCE('(' OPERATOR(pg_catalog.||) character_maximum_length::pg_catalog.text
                            OPERATOR(pg_catalog.||) ')', '')
            WHEN data_type OPERATOR(pg_catalog.=) 'numeric'
              THEN 'NUMERIC' OPERATOR(pg_catalog.||)
                   CASE WHEN numeric_precision IS NOT NULL
                        THEN '(' OPERATOR(pg_catalog.||) numeric_precision::pg_catalog.text
                             OPERATOR(pg_catalog.||) ',' OPERATOR(pg_catalog.||)
                             (CASE WHEN numeric_scale OPERATOR(pg_catalog.>) 1000
                                   THEN numeric_scale OPERATOR(pg_catalog.-) 2048
                                   ELSE numeric_scale END)::pg_catalog.text
                             OPERATOR(pg_catalog.||) ')'
                        ELSE '' END
            WHEN data_type OPERATOR(pg_catalog.=) '"char"' THEN '"char"'
            ELSE pg_catalog.upper(data_type) END AS full_type,
       is_nullable, column_default
FROM information_schema.columns
WHERE table_schema OPERATOR(pg_catalog.=) $1 AND table_name OPERATOR(pg_catalog.=) $2
ORDER BY ordinal_position)sql"};
enum DdlColumn { kName, kFullType, kNullable, kDefault };

// Asked only when the table has no visible columns: a table may have none.
const pg::OwnSql kDdlTableExistsSql{R"sql(
SELECT 1 FROM information_schema.tables
WHERE table_schema OPERATOR(pg_catalog.=) $1 AND table_name OPERATOR(pg_catalog.=) $2)sql"};

const pg::OwnSql kDdlPrimaryKeySql{R"sql(
SELECT kcu.column_name
FROM information_schema.table_constraints tc
JOIN information_schema.key_column_usage kcu
  ON tc.constraint_name OPERATOR(pg_catalog.=) kcu.constraint_name
 AND tc.table_schema OPERATOR(pg_catalog.=) kcu.table_schema
 AND tc.table_name OPERATOR(pg_catalog.=) kcu.table_name
WHERE tc.constraint_type OPERATOR(pg_catalog.=) 'PRIMARY KEY'
  AND tc.table_schema OPERATOR(pg_catalog.=) $1 AND tc.table_name OPERATOR(pg_catalog.=) $2
ORDER BY kcu.ordinal_position)sql"};

// One row per key column, paired by position inside its own constraint.
const pg::OwnSql kDdlForeignKeysSql{R"sql(
SELECT con.conname AS constraint_name, a.attname AS column_name,
       rn.nspname AS ref_schema, rt.relname AS ref_table, ra.attname AS ref_col
FROM pg_catalog.pg_constraint con
JOIN pg_catalog.pg_class t ON t.oid OPERATOR(pg_catalog.=) con.conrelid
JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) t.relnamespace
JOIN pg_catalog.pg_class rt ON rt.oid OPERATOR(pg_catalog.=) con.confrelid
JOIN pg_catalog.pg_namespace rn ON rn.oid OPERATOR(pg_catalog.=) rt.relnamespace
CROSS JOIN LATERAL ROWS FROM (pg_catalog.unnest(con.conkey), pg_catalog.unnest(con.confkey))
  WITH ORDINALITY AS k(attnum, refnum, pos)
JOIN pg_catalog.pg_attribute a
  ON a.attrelid OPERATOR(pg_catalog.=) con.conrelid AND a.attnum OPERATOR(pg_catalog.=) k.attnum
JOIN pg_catalog.pg_attribute ra
  ON ra.attrelid OPERATOR(pg_catalog.=) con.confrelid AND ra.attnum OPERATOR(pg_catalog.=) k.refnum
WHERE con.contype OPERATOR(pg_catalog.=) 'f' AND n.nspname OPERATOR(pg_catalog.=) $1
  AND t.relname OPERATOR(pg_catalog.=) $2
ORDER BY con.conname, k.pos)sql"};
enum DdlForeignKey { kFkName, kFkColumn, kFkRefSchema, kFkRefTable, kFkRefColumn };

std::string quoted_name(std::string_view name) { return quote_identifier(name, '"', '"'); }

std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty()) out += ", ";
        out += quoted_name(name);
    }
    return out;
}

struct ForeignKeyGroup {
    std::string name;
    std::string ref_schema;
    std::string ref_table;
    std::vector<std::string> columns;
    std::vector<std::string> ref_columns;
};

pg::Result run(PostgresDriver::SessionPool& pool, const pg::OwnSql& sql, std::string_view schema,
               std::string_view table) {
    pg::Params params;
    params.add(pg::kUntypedOid, std::string(schema));
    params.add(pg::kUntypedOid, std::string(table));
    auto session = pool.acquire();
    return session->exec(session->sql(sql), params, pg::Expect::rows());
}

}  // namespace

std::string postgres_foreign_key_clause(std::string_view constraint_name,
                                        const std::vector<std::string>& columns,
                                        std::string_view referenced_schema,
                                        std::string_view referenced_table,
                                        const std::vector<std::string>& referenced_columns) {
    return "  CONSTRAINT " + quoted_name(constraint_name) + " FOREIGN KEY (" + quoted_list(columns) +
           ") REFERENCES " + quoted_name(referenced_schema) + "." + quoted_name(referenced_table) + " (" +
           quoted_list(referenced_columns) + ")";
}

std::string PostgresDriver::get_table_ddl(std::string_view database, std::string_view table) {
    refuse_nul_in_name(database, "schema");
    refuse_nul_in_name(table, "table");
    std::vector<std::string> lines;

    const auto columns = run(*m_pool, kDdlColumnsSql, database, table);
    if (PQntuples(columns.get()) == 0 &&
        PQntuples(run(*m_pool, kDdlTableExistsSql, database, table).get()) == 0)
        throw DbError::invalid_input(table_not_found_text(table));
    for (int r = 0; r < PQntuples(columns.get()); ++r) {
        const auto* row = columns.get();
        std::string line = "  " + quoted_name(pg::text_or(row, r, kName)) + " " +
                           pg::text_or(row, r, kFullType);
        if (pg::text_or(row, r, kNullable, "YES") == "NO") line += " NOT NULL";
        if (!PQgetisnull(row, r, kDefault)) line += " DEFAULT " + pg::text_or(row, r, kDefault);
        lines.push_back(std::move(line));
    }

    const auto key = run(*m_pool, kDdlPrimaryKeySql, database, table);
    std::vector<std::string> key_columns;
    for (int r = 0; r < PQntuples(key.get()); ++r) {
        if (PQgetisnull(key.get(), r, 0))
            throw DbError::database("error occurred while decoding column 0: unexpected null");
        key_columns.push_back(pg::text_or(key.get(), r, 0));
    }
    if (!key_columns.empty()) lines.push_back("  PRIMARY KEY (" + quoted_list(key_columns) + ")");

    const auto keys = run(*m_pool, kDdlForeignKeysSql, database, table);
    std::vector<ForeignKeyGroup> groups;
    for (int r = 0; r < PQntuples(keys.get()); ++r) {
        const auto* row = keys.get();
        auto name = pg::text_or(row, r, kFkName);
        if (groups.empty() || groups.back().name != name)
            groups.push_back({std::move(name), pg::text_or(row, r, kFkRefSchema),
                              pg::text_or(row, r, kFkRefTable), {}, {}});
        groups.back().columns.push_back(pg::text_or(row, r, kFkColumn));
        groups.back().ref_columns.push_back(pg::text_or(row, r, kFkRefColumn));
    }
    for (const auto& group : groups) {
        if (group.name.empty()) continue;
        lines.push_back(postgres_foreign_key_clause(group.name, group.columns, group.ref_schema,
                                                    group.ref_table, group.ref_columns));
    }

    std::string body;
    for (const auto& line : lines) {
        if (!body.empty()) body += ",\n";
        body += line;
    }
    return "CREATE TABLE " + quoted_name(database) + "." + quoted_name(table) + " (\n" + body + "\n);";
}

}  // namespace qdb
