// The reading side of the PostgreSQL driver: queries, catalogue, paging.
#include "db/postgres/postgres.hpp"

#include <chrono>
#include <cstdint>
#include <functional>

#include "db/postgres/postgres_session.hpp"
#include "db/sql_helpers.hpp"

namespace qdb {

namespace {

// Schemas named pg followed by an underscore are the server's own; the
// underscore is escaped so that a user schema such as pgadmin is listed.
const pg::OwnSql kListSchemasSql{R"sql(
SELECT schema_name FROM information_schema.schemata
WHERE schema_name OPERATOR(pg_catalog.<>) 'pg_catalog'
  AND schema_name OPERATOR(pg_catalog.<>) 'information_schema'
  AND schema_name OPERATOR(pg_catalog.<>) 'pg_toast'
  AND schema_name OPERATOR(pg_catalog.!~~) 'pg\_%'
ORDER BY schema_name)sql"};

const pg::OwnSql kListTablesSql{R"sql(
SELECT table_name, table_type FROM information_schema.tables
WHERE table_schema OPERATOR(pg_catalog.=) $1 ORDER BY table_name)sql"};
enum TableColumn { kTableName, kTableType };

// Key columns are matched on the table as well as the constraint name:
// constraint names repeat across the tables of a schema.
const pg::OwnSql kListColumnsSql{R"sql(
SELECT c.column_name, c.data_type, c.is_nullable,
       CASE WHEN pk.column_name IS NOT NULL THEN TRUE ELSE FALSE END AS is_primary_key
FROM information_schema.columns c
LEFT JOIN (
  SELECT ku.column_name
  FROM information_schema.table_constraints tc
  JOIN information_schema.key_column_usage ku
    ON tc.constraint_name OPERATOR(pg_catalog.=) ku.constraint_name
   AND tc.table_schema OPERATOR(pg_catalog.=) ku.table_schema
   AND tc.table_name OPERATOR(pg_catalog.=) ku.table_name
  WHERE tc.constraint_type OPERATOR(pg_catalog.=) 'PRIMARY KEY'
    AND tc.table_schema OPERATOR(pg_catalog.=) $1 AND tc.table_name OPERATOR(pg_catalog.=) $2
) pk ON c.column_name OPERATOR(pg_catalog.=) pk.column_name
WHERE c.table_schema OPERATOR(pg_catalog.=) $1 AND c.table_name OPERATOR(pg_catalog.=) $2
ORDER BY c.ordinal_position)sql"};
enum ColumnColumn { kColumnName, kColumnType, kColumnNullable, kColumnPrimaryKey };

// Each local column paired with the referenced column at its own position in
// its own constraint.
const pg::OwnSql kListForeignKeysSql{R"sql(
SELECT t.relname AS table_name, a.attname AS column_name,
       rt.relname AS referenced_table, ra.attname AS referenced_column
FROM pg_catalog.pg_constraint con
JOIN pg_catalog.pg_class t ON t.oid OPERATOR(pg_catalog.=) con.conrelid
JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) t.relnamespace
JOIN pg_catalog.pg_class rt ON rt.oid OPERATOR(pg_catalog.=) con.confrelid
CROSS JOIN LATERAL ROWS FROM (pg_catalog.unnest(con.conkey), pg_catalog.unnest(con.confkey))
  WITH ORDINALITY AS k(attnum, refnum, pos)
JOIN pg_catalog.pg_attribute a
  ON a.attrelid OPERATOR(pg_catalog.=) con.conrelid AND a.attnum OPERATOR(pg_catalog.=) k.attnum
JOIN pg_catalog.pg_attribute ra
  ON ra.attrelid OPERATOR(pg_catalog.=) con.confrelid AND ra.attnum OPERATOR(pg_catalog.=) k.refnum
WHERE con.contype OPERATOR(pg_catalog.=) 'f' AND n.nspname OPERATOR(pg_catalog.=) $1
ORDER BY table_name, column_name, con.conname, k.pos)sql"};
enum ForeignKeyColumn { kFkTable, kFkColumn, kFkReferencedTable, kFkReferencedColumn };

using Clock = std::chrono::steady_clock;

pg::Params untyped(std::initializer_list<std::string_view> values) {
    pg::Params params;
    for (auto value : values) params.add(pg::kUntypedOid, std::string(value));
    return params;
}

// The list of list_columns, from the rows of its statement.
std::vector<ColumnInfo> columns_from(const PGresult* result) {
    std::vector<ColumnInfo> columns;
    for (int r = 0; r < PQntuples(result); ++r) {
        const auto* row = result;
        columns.push_back({pg::text_or(row, r, kColumnName), pg::text_or(row, r, kColumnType),
                           pg::text_or(row, r, kColumnNullable, "YES") == "YES",
                           pg::text_or(row, r, kColumnPrimaryKey, "f") == "t"});
    }
    return columns;
}

// Runs a statement and, when it is a row statement, converts its rows as they
// arrive. The time reported leaves out what went on rows already received
// (their reading and conversion), as the user reads it as the server's time. A page asks for at most row_cap rows: a server that sends
// more fails the call at once, its session closed, rather than read without end.
PgSession::Streamed run_collecting(PgSession& session, const std::string& sql,
                                   const pg::Params& params, pg::Expect expect, bool keep_rows,
                                   Clock::time_point start, QueryResult& out,
                                   std::size_t row_cap = SIZE_MAX,
                                   const std::function<PgSession::Streamed(
                                       const std::function<void(const PGresult*)>&)>& run = {}) {
    std::optional<pg::RowConverter> convert;
    std::size_t seen = 0;
    const std::function<void(const PGresult*)> on_row = [&](const PGresult* row) {
        if (!keep_rows) return;
        if (++seen > row_cap)
            throw PgSession::StopReading{DbError::database(
                "error communicating with database: the server sent more rows than the page asked for")};
        if (!convert) convert.emplace(row);
        convert->write(row, 0, out.rows);
    };
    auto streamed = run ? run(on_row) : session.stream(sql, params, expect, on_row);
    // The statement's time, not that of what went with it.
    out.executionTimeMs = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(streamed.answered.value_or(Clock::now()) - start -
                                                              streamed.handling)
            .count());
    if (keep_rows && streamed.first_row)
        out.columns = pg::result_columns(session, streamed.first_row.get());
    return streamed;
}

// The operator's own symbol, as OPERATOR(schema.symbol) names it.
std::string_view filter_operator_symbol(FilterOperator op) {
    switch (op) {
        case FilterOperator::Eq: return "=";
        case FilterOperator::Neq: return "<>";
        case FilterOperator::Gt: return ">";
        case FilterOperator::Gte: return ">=";
        case FilterOperator::Lt: return "<";
        case FilterOperator::Lte: return "<=";
        case FilterOperator::Like: return "~~";
        case FilterOperator::NotLike: return "!~~";
        case FilterOperator::IsNull:
        case FilterOperator::IsNotNull: break;
    }
    return filter_operator_sql(op);
}

bool returns_rows(std::string_view query) {
    const std::string upper = upper_after_leading_comments(query);
    const std::string_view word = first_word(upper);
    if (word == "SELECT" || word == "VALUES" || word == "SHOW" || word == "TABLE" ||
        word == "EXPLAIN")
        return true;
    return word == "WITH" && !contains_write_keyword(upper);
}

}  // namespace

std::string postgres_quote_identifier(std::string_view name, std::string_view kind) {
    validate_identifier(name, kind);
    return quote_identifier(name, '"', '"');
}

void PostgresDriver::ping() {
    // The ping is its own health check. An idle connection the server closed
    // meanwhile fails it at once, and the ping goes on a new one.
    for (int attempt = 0;; ++attempt) {
        auto session = m_pool->acquire(SessionPool::Check::None);
        try {
            if (pg::answers_within(session->raw(), "SELECT 1", m_answer_bound)) return;
        } catch (const DbError&) {
            if (attempt > 0 || PQstatus(session->raw()) == CONNECTION_OK) throw;
            continue;  // the lease closes the dead connection on its way back
        }
        session.discard();  // still waiting for its answer: never handed out again
        throw DbError::database(no_answer_text(m_answer_bound));
    }
}

QueryResult PostgresDriver::execute_query(std::string_view query,
                                          std::optional<std::string_view> database) {
    // libpq reads the text up to a NUL: "DELETE FROM t\0 WHERE ..." would lose its WHERE.
    refuse_nul(query, "query");
    const auto start = Clock::now();
    auto session = m_pool->acquire();
    // Whatever the text leaves on the session (settings, role, locks,
    // prepared statements...) is undone before the session is lent again;
    // the text and what goes before it run unnamed.
    session->mark_restore_due();
    if (database)
        session->exec("SET search_path = " + postgres_quote_identifier(*database, "schema"), {},
                      pg::Expect::command());
    const bool rows = returns_rows(query);
    QueryResult out;
    const auto streamed =
        run_collecting(*session, std::string(query), {},
                       rows ? pg::Expect::user_rows() : pg::Expect::user_text(), rows, start, out, SIZE_MAX,
                       [&](const std::function<void(const PGresult*)>& on_row) {
                           return session->stream_user_text(std::string(query),
                                                            rows ? pg::Expect::user_rows() : pg::Expect::user_text(),
                                                            on_row);
                       });
    // The reset rolls it back (or closes the session) before the next caller.
    // A session left mid-answer (a reset cut off) is closed, the text having run.
    if (const auto status = PQtransactionStatus(session->raw());
        status == PQTRANS_INTRANS || status == PQTRANS_INERROR)
        throw DbError::invalid_input(kTransactionLeftOpen);
    if (!rows) out.affectedRows = pg::affected_rows(streamed.last.get());
    return out;
}

std::vector<std::string> PostgresDriver::list_databases() {
    auto session = m_pool->acquire();
    auto result = session->exec(session->sql(kListSchemasSql), {}, pg::Expect::rows());
    std::vector<std::string> names;
    for (int r = 0; r < PQntuples(result.get()); ++r) {
        if (PQgetisnull(result.get(), r, 0))
            throw DbError::database("error occurred while decoding column 0: unexpected null");
        names.push_back(pg::text_or(result.get(), r, 0));
    }
    return names;
}

std::vector<TableInfo> PostgresDriver::list_tables(std::string_view database) {
    refuse_nul_in_name(database, "schema");
    auto session = m_pool->acquire();
    auto result = session->exec(session->sql(kListTablesSql), untyped({database}), pg::Expect::rows());
    std::vector<TableInfo> tables;
    for (int r = 0; r < PQntuples(result.get()); ++r)
        tables.push_back({pg::text_or(result.get(), r, kTableName),
                          pg::text_or(result.get(), r, kTableType), std::nullopt});
    return tables;
}

std::vector<ColumnInfo> PostgresDriver::list_columns(std::string_view database,
                                                     std::string_view table) {
    // Bound names, not checked as identifiers; libpq would cut them at a NUL.
    refuse_nul_in_name(database, "schema");
    refuse_nul_in_name(table, "table");
    auto session = m_pool->acquire();
    return columns_from(
        session->exec(session->sql(kListColumnsSql), untyped({database, table}), pg::Expect::rows()).get());
}


std::vector<ForeignKeyInfo> PostgresDriver::list_foreign_keys(std::string_view database) {
    refuse_nul_in_name(database, "schema");
    auto session = m_pool->acquire();
    auto result = session->exec(session->sql(kListForeignKeysSql), untyped({database}), pg::Expect::rows());
    std::vector<ForeignKeyInfo> keys;
    for (int r = 0; r < PQntuples(result.get()); ++r) {
        const auto* row = result.get();
        keys.push_back({pg::text_or(row, r, kFkTable), pg::text_or(row, r, kFkColumn),
                        pg::text_or(row, r, kFkReferencedTable),
                        pg::text_or(row, r, kFkReferencedColumn)});
    }
    return keys;
}

QueryResult PostgresDriver::get_rows(std::string_view database, std::string_view table,
                                     std::uint32_t limit, std::uint32_t offset,
                                     const std::vector<FilterCondition>& filters) {
    WhereClause where = build_where_clause(filters, '"', '"', PlaceholderStyle::Dollar);
    for (const auto& value : where.values) refuse_nul(value, "filter value");
    // One check a statement: the operands of one + are evaluated in no fixed order.
    const std::string quoted_schema = postgres_quote_identifier(database, "schema");
    const std::string quoted_table = postgres_quote_identifier(table, "table");
    // The column list on the same session: five callers on a pool of five
    // each holding one while asking for another would wait on each other.
    auto session = m_pool->acquire();
    if (!m_cockroach && !where.values.empty()) {
        // Each filter compares by its column's own operators, named by schema.
        std::vector<std::string> columns;
        for (const auto& filter : filters) columns.push_back(filter.column);
        const auto operators = pg::column_operators(*session, database, table, columns);
        where = build_where_clause(filters, '"', '"', PlaceholderStyle::Dollar, {},
                                   [&](std::string_view column, FilterOperator op) {
                                       return pg::column_operator(operators, column, filter_operator_symbol(op));
                                   });
    }
    const std::string sql = "SELECT * FROM " + quoted_schema + "." + quoted_table + where.clause +
                            " LIMIT " + std::to_string(limit) + " OFFSET " +
                            std::to_string(offset);
    // Filter values go untyped: the server reads each as its column's type.
    pg::Params params;
    for (const auto& value : where.values) params.add(pg::kUntypedOid, value);

    QueryResult out;
    // One round trip for the page and the column list. A filter's operator
    // may be the database's code: filtered pages are restored behind.
    const auto read_check = pg::read_free(database, table);
    pg::Result column_rows;
    run_collecting(*session, sql, params, pg::Expect::rows(), true, Clock::now(), out, limit,
                   [&](const std::function<void(const PGresult*)>& on_row) {
                       auto [streamed, columns] = session->page_then_columns(
                           sql, params, on_row, session->sql(kListColumnsSql), untyped({database, table}),
                           filters.empty() ? &read_check : nullptr);
                       column_rows = std::move(columns);
                       return std::move(streamed);
                   });
    merge_column_flags(out.columns, columns_from(column_rows.get()));
    return out;
}

}  // namespace qdb
