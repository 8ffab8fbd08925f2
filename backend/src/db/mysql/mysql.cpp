// The MySQL driver's connection set-up and reading operations.

#include "db/mysql/mysql.hpp"

#include <chrono>

#include "db/error.hpp"
#include "db/mysql/mysql_bind.hpp"
#include "db/mysql/mysql_connection.hpp"
#include "db/mysql/mysql_convert.hpp"
#include "db/mysql/mysql_kinds.hpp"
#include "db/mysql/mysql_run.hpp"
#include "db/pool.hpp"
#include "db/sql_helpers.hpp"

namespace qdb {

using namespace mysql;

namespace {

constexpr std::string_view kPingSql = "SELECT 1";
constexpr std::string_view kListDatabasesSql = "SHOW DATABASES";

constexpr std::string_view kListTablesSql = R"sql(SELECT TABLE_NAME, TABLE_TYPE, TABLE_ROWS FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = ? ORDER BY TABLE_NAME)sql";
enum TablesColumn : std::size_t { kTableName, kTableType, kTableRows };

constexpr std::string_view kListColumnsSql = R"sql(SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE, COLUMN_KEY FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION)sql";
enum ColumnsColumn : std::size_t { kColumnName, kColumnDataType, kColumnNullable, kColumnKey };

constexpr std::string_view kListForeignKeysSql = R"sql(SELECT TABLE_NAME, COLUMN_NAME, REFERENCED_TABLE_NAME, REFERENCED_COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = ? AND REFERENCED_TABLE_NAME IS NOT NULL ORDER BY TABLE_NAME, COLUMN_NAME)sql";
enum ForeignKeyColumn : std::size_t { kFkTable, kFkColumn, kFkReferencedTable, kFkReferencedColumn };

enum CreateColumn : std::size_t { kCreateName, kCreateStatement };

constexpr auto kMaxLifetime = std::chrono::milliseconds{1'800'000};
constexpr auto kIdleTimeout = std::chrono::milliseconds{600'000};

using Clock = std::chrono::steady_clock;

// What a catalogue column must be for its values to be read.
enum class Kind { Text, Integer };

bool is_text_type(enum_field_types type) {
    switch (type) {
        case MYSQL_TYPE_VARCHAR:
        case MYSQL_TYPE_VAR_STRING:
        case MYSQL_TYPE_STRING:
        case MYSQL_TYPE_ENUM:
        case MYSQL_TYPE_TINY_BLOB:
        case MYSQL_TYPE_MEDIUM_BLOB:
        case MYSQL_TYPE_LONG_BLOB:
        case MYSQL_TYPE_BLOB: return true;
        default: return false;
    }
}

bool is_integer_type(enum_field_types type) {
    switch (type) {
        case MYSQL_TYPE_TINY:
        case MYSQL_TYPE_SHORT:
        case MYSQL_TYPE_INT24:
        case MYSQL_TYPE_LONG:
        case MYSQL_TYPE_LONGLONG:
        case MYSQL_TYPE_NULL: return true;
        default: return false;
    }
}

// The rows of a catalogue answer are read by position: its columns are held
// against the statement's before the first row is read.
EachRow catalogue_rows(std::string what, std::vector<Kind> kinds, EachRow::Visit visit) {
    return EachRow(std::move(visit), [what = std::move(what), kinds = std::move(kinds)](std::span<const Field> fields) {
        if (fields.size() != kinds.size())
            throw DbError::database(malformed_text("the " + what + " has " + std::to_string(fields.size()) +
                                                   " columns, not " + std::to_string(kinds.size())));
        for (std::size_t i = 0; i < kinds.size(); ++i) {
            const bool fits = kinds[i] == Kind::Text ? is_text_type(fields[i].type) : is_integer_type(fields[i].type);
            if (!fits)
                throw DbError::database(malformed_text("column `" + fields[i].name + "` of the " + what + " is not " +
                                                       (kinds[i] == Kind::Text ? "a text" : "an integer")));
        }
    });
}

std::uint64_t whole_ms(Clock::duration d) {
    if (d < Clock::duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Rows of every result set as JSON, the conversion time kept apart so that
// it can be left out of the statement's time.
class QueryCollector final : public ResultHandler {
public:
    // What is done with rows: kept, counted as the rows a change wrote or
    // deleted (INSERT ... RETURNING), or left.
    enum class Rows { Keep, Count, Leave };
    explicit QueryCollector(QueryResult& result, Rows rows) : m_result(result), m_rows(rows) {}

    void on_columns(std::span<const Field> fields) override {
        if (m_rows != Rows::Keep) return;
        m_fields.assign(fields.begin(), fields.end());
        m_readers.clear();
        for (const Field& f : fields) m_readers.push_back(reader_for(f));
    }
    void on_row(std::span<const Cell> cells) override {
        if (m_rows == Rows::Count) ++m_result.affectedRows;
        if (m_rows != Rows::Keep) return;
        const auto t0 = Clock::now();
        if (m_result.rows.empty()) m_result.columns = result_columns(m_fields);
        write_row(cells, m_readers, m_result.rows);
        m_conversion += Clock::now() - t0;
    }
    void on_ok(std::uint64_t affected) override {
        if (m_rows != Rows::Keep) m_result.affectedRows += affected;
    }

    Clock::duration conversion() const { return m_conversion; }
    // The last result set's columns (kept rows only).
    std::vector<Field>& fields() { return m_fields; }

private:
    QueryResult& m_result;
    Rows m_rows;
    std::vector<Field> m_fields;
    std::vector<Reader> m_readers;
    Clock::duration m_conversion{};
};

// Statements that change rows only, never a table's structure.
bool changes_rows_only(std::string_view word) {
    return word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "REPLACE";
}

}  // namespace

MySqlDriver::MySqlDriver(std::shared_ptr<ConnectionPool> pool)
    : m_pool(std::move(pool)), m_kinds(std::make_shared<TableKinds>()) {}

MySqlDriver MySqlDriver::connect(const ConnectionConfig& config) {
    PoolSettings settings;
    settings.idle_timeout = kIdleTimeout;
    settings.max_lifetime = kMaxLifetime;
    settings.upkeep_interval = std::min(kIdleTimeout, kMaxLifetime);
    return connect(config, settings);
}

MySqlDriver MySqlDriver::connect(const ConnectionConfig& config, const PoolSettings& settings) {
    auto connect_settings = std::make_shared<const ConnectSettings>(settings_from(config));
    ConnectionPool::Hooks hooks;
    hooks.open_within = [connect_settings](std::chrono::milliseconds left) {
        return Connection::open(connect_settings, left);
    };
    hooks.is_healthy = [](Connection& c) { return c.healthy(); };
    hooks.reset = [](Connection& c) { return c.restore(); };
    auto pool = ConnectionPool::create(std::move(hooks), settings);
    { auto first = pool->acquire(); }  // back into the pool, idle
    return MySqlDriver(std::move(pool));
}

void MySqlDriver::ping() {
    // The ping is its own health check. An idle connection the server closed
    // meanwhile fails it at once, and the ping goes on a new one.
    for (int attempt = 0;; ++attempt) {
        auto lease = m_pool->acquire(ConnectionPool::Check::None);
        try {
            if (lease->answers_within(kPingSql, m_answer_bound)) return;
        } catch (const DbError&) {
            if (attempt > 0 || !lease->broken()) throw;
            continue;  // the lease closes the dead connection on its way back
        }
        lease.discard();  // its answer may still come: never handed out again
        throw DbError::database(no_answer_text(m_answer_bound));
    }
}

QueryResult MySqlDriver::execute_query(std::string_view query,
                                       std::optional<std::string_view> database) {
    const auto start = Clock::now();
    auto lease = m_pool->acquire();
    lease->forget_statements_before(m_kinds->generation());
    const std::string upper = upper_after_leading_comments(query);
    // The user's statement may change the session (USE, SET, BEGIN ...):
    // the pool restores it before anyone else gets this connection.
    lease->session_touched(database.has_value() || first_word(upper) == "USE");
    Params none;
    if (database) {
        IgnoreResults sink;
        lease->run("USE " + quoted_name(*database, "database"), none, sink);
    }
    const std::string_view word = first_word(upper);
    const bool rows = is_row_statement(upper);
    // A structure may change: once the statement is over (done or failed),
    // kept statements are prepared again.
    struct StructureChanged {
        TableKinds* kinds;
        ~StructureChanged() {
            if (kinds) kinds->structure_changed();
        }
    } forget{!rows && !changes_rows_only(word) ? m_kinds.get() : nullptr};
    auto kept = QueryCollector::Rows::Leave;
    if (rows) kept = QueryCollector::Rows::Keep;
    else if (word == "INSERT" || word == "REPLACE" || word == "DELETE") kept = QueryCollector::Rows::Count;
    QueryResult result;
    QueryCollector collector(result, kept);
    lease->run(query, none, collector);
    // Each run is its own transaction: one left open would be rolled back by
    // the session's reset, after it was reported done.
    if (lease->in_transaction())
        throw DbError::invalid_input(kTransactionLeftOpen);
    result.executionTimeMs = whole_ms(Clock::now() - start - collector.conversion());
    return result;
}

std::vector<std::string> MySqlDriver::list_databases() {
    std::vector<std::string> names;
    Params none;
    EachRow sink = catalogue_rows("database list", {Kind::Text}, [&](std::span<const Field> fields,
                                                                      std::span<const Cell> cells) {
        auto name = read_text(fields[0], cells[0]);
        if (!name) throw DbError::database("error occurred while decoding column 0: not a text");
        names.push_back(std::move(*name));
    });
    run_statement(*m_pool, kListDatabasesSql, none, sink);
    return names;
}

std::vector<TableInfo> MySqlDriver::list_tables(std::string_view database) {
    std::vector<TableInfo> tables;
    Params params;
    params.add_text(std::string(database));
    EachRow sink = catalogue_rows("table list", {Kind::Text, Kind::Text, Kind::Integer},
                                  [&](std::span<const Field> fields, std::span<const Cell> cells) {
        TableInfo t;
        t.name = read_text(fields[kTableName], cells[kTableName]).value_or("");
        t.tableType = read_text(fields[kTableType], cells[kTableType]).value_or("");
        // The server may report TABLE_ROWS as unsigned; both forms are read.
        t.rowCount = read_int64(cells[kTableRows]);
        tables.push_back(std::move(t));
    });
    run_statement(*m_pool, kListTablesSql, params, sink);
    return tables;
}

std::vector<ColumnInfo> MySqlDriver::list_columns(std::string_view database,
                                                  std::string_view table) {
    std::vector<ColumnInfo> columns;
    Params params;
    params.add_text(std::string(database));
    params.add_text(std::string(table));
    EachRow sink = catalogue_rows("column list", {Kind::Text, Kind::Text, Kind::Text, Kind::Text},
                                  [&](std::span<const Field> fields, std::span<const Cell> cells) {
        ColumnInfo c;
        c.name = read_text(fields[kColumnName], cells[kColumnName]).value_or("");
        c.dataType = read_text(fields[kColumnDataType], cells[kColumnDataType]).value_or("");
        const auto nullable = read_text(fields[kColumnNullable], cells[kColumnNullable]);
        c.isNullable = !nullable || *nullable == "YES";
        c.isPrimaryKey = read_text(fields[kColumnKey], cells[kColumnKey]) == "PRI";
        columns.push_back(std::move(c));
    });
    run_statement(*m_pool, kListColumnsSql, params, sink);
    return columns;
}

std::vector<ForeignKeyInfo> MySqlDriver::list_foreign_keys(std::string_view database) {
    std::vector<ForeignKeyInfo> keys;
    Params params;
    params.add_text(std::string(database));
    EachRow sink = catalogue_rows("foreign key list", {Kind::Text, Kind::Text, Kind::Text, Kind::Text},
                                  [&](std::span<const Field> fields, std::span<const Cell> cells) {
        auto text = [&](std::size_t i) { return read_text(fields[i], cells[i]).value_or(""); };
        keys.push_back({text(kFkTable), text(kFkColumn), text(kFkReferencedTable),
                        text(kFkReferencedColumn)});
    });
    run_statement(*m_pool, kListForeignKeysSql, params, sink);
    return keys;
}

QueryResult MySqlDriver::get_rows(std::string_view database, std::string_view table,
                                  std::uint32_t limit, std::uint32_t offset,
                                  const std::vector<FilterCondition>& filters) {
    WhereClause where = build_where_clause(filters, '`', '`', PlaceholderStyle::Question);
    const std::string sql = "SELECT * FROM " + qualified_table(database, table) + where.clause +
                            " LIMIT " + std::to_string(limit) + " OFFSET " +
                            std::to_string(offset);
    Params params;
    for (std::string& v : where.values) params.add_text(std::move(v));

    const auto start = Clock::now();
    QueryResult result;
    QueryCollector collector(result, QueryCollector::Rows::Keep);
    {
        auto lease = m_pool->acquire();
        lease->forget_statements_before(m_kinds->generation());
        // Prepared anew each time: the client library refreshes a kept
        // statement's column types but not its names, and another client
        // may have renamed a column since.
        struct Forget {
            Connection& c;
            const std::string& sql;
            ~Forget() { c.forget_statement(sql); }
        } forget{*lease, sql};
        lease->run(sql, params, collector);
    }
    result.executionTimeMs = whole_ms(Clock::now() - start - collector.conversion());
    // The names the page was shown by: its edits are held against them.
    m_kinds->keep(database, table, std::move(collector.fields()));

    merge_column_flags(result.columns, list_columns(database, table));
    return result;
}

std::string MySqlDriver::get_table_ddl(std::string_view database, std::string_view table) {
    const std::string sql = "SHOW CREATE TABLE " + qualified_table(database, table);
    std::optional<std::optional<std::string>> first;
    Params none;
    EachRow sink([&](std::span<const Field> fields, std::span<const Cell> cells) {
        if (!first && fields.size() > kCreateStatement)
            first = read_text(fields[kCreateStatement], cells[kCreateStatement]);
        else if (!first)
            first = std::optional<std::string>{};
    });
    run_statement(*m_pool, sql, none, sink);
    if (!first)
        throw DbError::database("no rows returned by a query that expected to return at least one row");
    if (!*first) throw DbError::database("error occurred while decoding column 1: not a text");
    return std::move(**first);
}

}  // namespace qdb
