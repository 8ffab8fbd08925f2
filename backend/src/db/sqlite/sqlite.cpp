/*
 * Runs queries and reads schema data on SQLite for one database, with connections borrowed from a
 * pool. An operation that reads rows hands its SQL to a connection's run with a callback that
 * turns the current row into the result type. Names that must stand in the SQL text are quoted and
 * filled into a template, while filter values and the name looked up for DDL are bound as
 * parameters. connect sets up the pool and its hooks, and for an in-memory database also a
 * connection held outside the pool. User queries are first sorted by their leading word into those
 * that return rows and those that report a count.
 */
#include "db/sqlite/sqlite.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "db/error.hpp"
#include "db/sql_helpers.hpp"
#include "db/sqlite/sqlite_connection.hpp"
#include "db/sqlite/sqlite_convert.hpp"
#include "db/sqlite/sqlite_sql.hpp"

namespace qdb {

namespace {

constexpr std::string_view kPingSql = "SELECT 1";
constexpr std::string_view kListTablesSql = R"sql(SELECT name, type FROM sqlite_master WHERE type IN ('table', 'view') ORDER BY name)sql";
constexpr int kTablesName = 0;
constexpr int kTablesType = 1;

constexpr std::string_view kTableInfoSql = "PRAGMA table_info({})";
constexpr int kInfoName = 1;
constexpr int kInfoType = 2;
constexpr int kInfoNotNull = 3;
constexpr int kInfoPk = 5;

constexpr std::string_view kListTableNamesSql = R"sql(SELECT name FROM sqlite_master WHERE type='table' ORDER BY name)sql";
constexpr int kNamesName = 0;

// Every table's keys in one statement: tables by name, each table's keys in
// the pragma's own order (id, then seq). A table without keys comes once
// with nulls, so every name is still seen and checked.
constexpr std::string_view kAllForeignKeysSql = R"sql(SELECT m.name, f."table", f."from", f."to"
FROM sqlite_master AS m LEFT JOIN pragma_foreign_key_list(m.name) AS f
WHERE m.type = 'table' ORDER BY m.name, f.id, f.seq)sql";
constexpr int kAllFkName = 0;
constexpr int kAllFkTable = 1;
constexpr int kAllFkFrom = 2;
constexpr int kAllFkTo = 3;

constexpr std::string_view kForeignKeyListSql = "PRAGMA foreign_key_list({})";
constexpr int kFkTable = 2;
constexpr int kFkFrom = 3;
constexpr int kFkTo = 4;

// The first two slots touch on purpose: the WHERE clause brings its own leading blank or is empty,
// giving "t" WHERE ... or "t" LIMIT ...
constexpr std::string_view kRowsSql = "SELECT * FROM {}{} LIMIT {} OFFSET {}";
// Only tables match, so the name of a view finds no row here.
constexpr std::string_view kTableDdlSql = R"sql(SELECT sql FROM sqlite_master WHERE type='table' AND name = ?1)sql";
constexpr int kDdlSql = 0;

constexpr std::string_view kMemoryName = ":memory:";

// The steady clock keeps the measure free of changes to the system time. Part milliseconds are cut
// off, so 1.9 ms gives 1.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
}

bool ascii_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Only these three write through a WITH; MERGE is no SQLite word.
bool with_writes(std::string_view upper) {
    static constexpr std::size_t kWordsExamined = 64;
    std::size_t examined = 0;
    std::size_t end = upper.size();
    while (examined < kWordsExamined) {
        while (end > 0 && ascii_blank(upper[end - 1])) --end;
        if (end == 0) break;
        std::size_t begin = end;
        while (begin > 0 && !ascii_blank(upper[begin - 1])) --begin;
        const std::string_view word = upper.substr(begin, end - begin);
        if (word == "INSERT" || word == "UPDATE" || word == "DELETE") return true;
        ++examined;
        end = begin;
    }
    return false;
}

// Decides whether execute_query collects rows or reports a count. The first word of the whole text
// settles it, and only WITH needs a look further in. The upper-cased copy needs a name of its own
// here, because word is a view into it.
bool is_row_statement(std::string_view query) {
    const std::string upper = upper_after_leading_comments(query);
    const std::string_view word = first_word(upper);
    if (word == "SELECT" || word == "PRAGMA" || word == "VALUES" || word == "EXPLAIN") return true;
    if (word == "WITH") return !with_writes(upper);
    return false;
}

// Collects rows, each converted with the kinds of its own statement; the
// columns describe the first row's statement.
struct RowCollector {
    explicit RowCollector(QueryResult& r) : result(r) {}

    // A reference, so a copy of the collector still fills the caller's result, which must outlive
    // the run.
    QueryResult& result;
    std::vector<SqliteColumnKind> kinds;
    // Starts at a value no real statement index has, so the first row always loads its column
    // kinds.
    std::size_t statement = std::numeric_limits<std::size_t>::max();

    void operator()(sqlite3_stmt* stmt, std::size_t statement_index) {
        if (statement_index != statement) {
            kinds = sqlite_statement_kinds(stmt);
            statement = statement_index;
        }
        // Must come after the kinds are refreshed and before the row is written, since an empty
        // row list is what marks the first row. If no row arrives, the columns stay empty.
        if (result.rows.empty()) result.columns = sqlite_result_columns(stmt, kinds);
        sqlite_write_row(stmt, kinds, result.rows);
    }
};

std::string memory_uri() {
    static std::atomic<std::uint64_t> counter{0};
    // The counter gives each call its own name, so two in-memory drivers in one process do not see
    // each other's tables. The shared cache lets all connections that open the same name work on
    // the same database.
    return "file:quenfeldb-memory-" + std::to_string(++counter) + "?mode=memory&cache=shared";
}

// A file removed or replaced under an open connection would swallow writes.
bool still_on_its_file(SqliteConnection& conn) {
    int moved = 0;
    const int rc = sqlite3_file_control(conn.handle(), "main", SQLITE_FCNTL_HAS_MOVED, &moved);
    // Only a clear report of a moved file counts as unhealthy. When the file control itself fails
    // there is no answer, and the connection is kept.
    return rc != SQLITE_OK || moved == 0;
}

}  // namespace

std::shared_ptr<SqliteDriver> SqliteDriver::connect(const ConnectionConfig& config,
                                                    PoolSettings settings) {
    // An empty text is no path: opening "" would give each pooled connection
    // its own throw-away database.
    const std::string* chosen = nullptr;
    // filePath wins over database, and an empty one is passed over: filePath "" with database a.db
    // opens a.db.
    if (config.filePath && !config.filePath->empty())
        chosen = &*config.filePath;
    else if (config.database && !config.database->empty())
        chosen = &*config.database;
    if (!chosen) throw DbError::invalid_input("SQLite file path is required");

    std::string target = *chosen;
    bool uri = false;
    std::unique_ptr<SqliteConnection> keeper;
    if (target == kMemoryName) {
        // One in-memory database for all pooled connections, alive as long as
        // the driver.
        target = memory_uri();
        uri = true;
        // SQLite drops a shared in-memory database when its last connection closes. This one is
        // opened before the pool and stays outside it, so the data survives even while the pool
        // has no connection open.
        keeper = SqliteConnection::open(target, true);
    }

    ConnectionPool::Hooks hooks;
    // Captures copies, because the pool calls this hook long after connect has returned.
    hooks.open = [target, uri] { return SqliteConnection::open(target, uri); };
    hooks.is_healthy = still_on_its_file;
    // A user's BEGIN without COMMIT must not be joined by the next borrower.
    hooks.reset = [](SqliteConnection& conn) { return conn.end_open_transaction(); };
    // The borrow that follows, given up again at once, makes a path that cannot be opened fail
    // here in connect and not at the first query.
    auto pool = ConnectionPool::create(std::move(hooks), std::move(settings));
    { auto first = pool->acquire(); }
    // Passes on the configured text and not the generated URI, so list_databases shows :memory:
    // for an in-memory database.
    return std::make_shared<SqliteDriver>(*chosen, std::move(pool), std::move(keeper));
}

// memory_keeper is null for a database on disk.
SqliteDriver::SqliteDriver(std::string file_path, std::shared_ptr<ConnectionPool> pool,
                           std::unique_ptr<SqliteConnection> memory_keeper)
    : m_file_path(std::move(file_path)),
      m_pool(std::move(pool)),
      m_memory_keeper(std::move(memory_keeper)) {}

// Defined here because destroying the unique_ptr needs the complete SqliteConnection type, which
// this file includes.
SqliteDriver::~SqliteDriver() = default;

void SqliteDriver::ping() {
    auto conn = m_pool->acquire();
    conn->run(kPingSql);
}

QueryResult SqliteDriver::execute_query(std::string_view query, std::optional<std::string_view>) {
    // SQLite ends a statement at a NUL and runs the part before it:
    // "DELETE FROM t\0 WHERE ..." would empty t.
    refuse_nul(query, "query");
    // Taken before a connection is borrowed, so any wait for the pool counts towards the reported
    // time. get_rows starts its clock after the borrow instead.
    const auto start = std::chrono::steady_clock::now();
    QueryResult result;
    if (is_row_statement(query)) {
        auto conn = m_pool->acquire();
        conn->run(query, {}, RowCollector{result});
    } else {
        auto conn = m_pool->acquire();
        result.affectedRows = conn->run(query);
    }
    result.executionTimeMs = elapsed_ms(start);
    return result;
}

std::vector<std::string> SqliteDriver::list_databases() { return {m_file_path}; }

std::vector<TableInfo> SqliteDriver::list_tables(std::string_view) {
    std::vector<TableInfo> tables;
    auto conn = m_pool->acquire();
    conn->run(kListTablesSql, {}, [&](sqlite3_stmt* stmt, std::size_t) {
        std::string type = sqlite_text_or_empty(stmt, kTablesType);
        // The catalogue stores the type in lower case; callers get TABLE or VIEW.
        for (char& c : type) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        tables.push_back(TableInfo{sqlite_text_or_empty(stmt, kTablesName), std::move(type), {}});
    });
    return tables;
}

std::vector<ColumnInfo> SqliteDriver::list_columns(std::string_view, std::string_view table) {
    const std::string sql = sqlite_sql::fill(kTableInfoSql, {sqlite_sql::quoted(table, "table")});
    std::vector<ColumnInfo> columns;
    auto conn = m_pool->acquire();
    conn->run(sql, {}, [&](sqlite3_stmt* stmt, std::size_t) {
        const auto not_null = sqlite_integer(stmt, kInfoNotNull);
        const auto pk = sqlite_integer(stmt, kInfoPk);
        // A missing notnull value counts as nullable. pk is the column's place in the primary key,
        // counted from 1, so the second column of a composite key has 2 and the test must be above
        // zero, not equal to one.
        columns.push_back(ColumnInfo{sqlite_text_or_empty(stmt, kInfoName),
                                     sqlite_text_or_empty(stmt, kInfoType),
                                     !(not_null && *not_null != 0), pk && *pk > 0});
    });
    return columns;
}

namespace {

// One pass over the join; none when the library cannot run it.
std::optional<std::vector<ForeignKeyInfo>> foreign_keys_joined(SqliteConnection& conn) {
    std::vector<ForeignKeyInfo> keys;
    // Empty until the first row, which tells "no table yet" apart from a table whose name is empty
    // text.
    std::optional<std::string> table;
    bool carried = false;  // a name our quoting cannot carry is left out, as below
    try {
        conn.run(kAllForeignKeysSql, {}, [&](sqlite3_stmt* stmt, std::size_t) {
            if (sqlite3_column_type(stmt, kAllFkName) != SQLITE_TEXT)
                throw DbError::database("a table name in the catalogue is not text");
            std::string name = sqlite_text_or_empty(stmt, kAllFkName);
            // Rows come ordered by table name, so the name check runs once for each table and its
            // outcome in carried holds for that table's further rows.
            if (!table || name != *table) {
                table = std::move(name);
                carried = true;
                try {
                    validate_identifier(*table, "table");
                } catch (const DbError&) {
                    carried = false;
                }
            }
            std::string referenced = sqlite_text_or_empty(stmt, kAllFkTable);
            // A table without keys arrives through the left join with a null reference, which
            // reads as empty text and adds nothing.
            if (!carried || referenced.empty()) return;
            keys.push_back(ForeignKeyInfo{*table, sqlite_text_or_empty(stmt, kAllFkFrom), std::move(referenced),
                                          sqlite_text_or_empty(stmt, kAllFkTo)});
        });
    } catch (const DbError&) {
        // Keys gathered before the failure are dropped with the list, so the slower way starts
        // afresh and none appears twice.
        return std::nullopt;
    }
    return keys;
}

// One pragma a table: slower, but one table's failure does not hide the others.
std::vector<ForeignKeyInfo> foreign_keys_by_table(SqliteConnection& conn) {
    std::vector<std::string> tables;
    conn.run(kListTableNamesSql, {}, [&](sqlite3_stmt* stmt, std::size_t) {
        // Not caught in this function, unlike the failures further down: without a complete list
        // of names the whole call fails.
        if (sqlite3_column_type(stmt, kNamesName) != SQLITE_TEXT)
            throw DbError::database("a table name in the catalogue is not text");
        tables.push_back(sqlite_text_or_empty(stmt, kNamesName));
    });

    std::vector<ForeignKeyInfo> keys;
    for (const std::string& table : tables) {
        std::string sql;
        try {
            sql = sqlite_sql::fill(kForeignKeyListSql, {sqlite_sql::quoted(table, "table")});
        } catch (const DbError&) {
            continue;  // a name our quoting cannot carry
        }
        std::vector<ForeignKeyInfo> found;
        try {
            conn.run(sql, {}, [&](sqlite3_stmt* stmt, std::size_t) {
                std::string referenced = sqlite_text_or_empty(stmt, kFkTable);
                if (referenced.empty()) return;
                found.push_back(ForeignKeyInfo{table, sqlite_text_or_empty(stmt, kFkFrom),
                                               std::move(referenced),
                                               sqlite_text_or_empty(stmt, kFkTo)});
            });
        } catch (const DbError&) {
            continue;  // one table's failure does not hide the others
        }
        keys.insert(keys.end(), std::make_move_iterator(found.begin()),
                    std::make_move_iterator(found.end()));
    }
    return keys;
}

}  // namespace

std::vector<ForeignKeyInfo> SqliteDriver::list_foreign_keys(std::string_view) {
    auto conn = m_pool->acquire();
    if (auto keys = foreign_keys_joined(*conn)) return std::move(*keys);
    return foreign_keys_by_table(*conn);
}

QueryResult SqliteDriver::get_rows(std::string_view database, std::string_view table,
                                   std::uint32_t limit, std::uint32_t offset,
                                   const std::vector<FilterCondition>& filters) {
    // Built before any connection is borrowed, so a bad column name or operator fails early. A
    // filter age gt 30 on t gives WHERE "t"."age" > ? with the text 30 as its value.
    WhereClause where = build_where_clause(filters, '"', '"', PlaceholderStyle::Question,
                                           sqlite_sql::column_qualifier(table));
    // Limit and offset are unsigned integers, so their text can only be digits.
    const std::string sql = sqlite_sql::fill(
        kRowsSql, {sqlite_sql::quoted(table, "table"), where.clause, std::to_string(limit),
                   std::to_string(offset)});
    // Keeps the order of the values, which is the order of the question marks. The strings are
    // moved out, so where.values must not be read after this.
    std::vector<Json> params(std::make_move_iterator(where.values.begin()),
                             std::make_move_iterator(where.values.end()));

    QueryResult result;
    {
        // The inner block gives this connection back before list_columns borrows one of its own.
        // Holding both would make the call wait on itself in a pool of one.
        auto conn = m_pool->acquire();
        const auto start = std::chrono::steady_clock::now();
        conn->run(sql, params, RowCollector{result});
        result.executionTimeMs = elapsed_ms(start);
    }

    // Adds to the result columns what only the table definition knows, read with a second query
    // outside the measured time.
    merge_column_flags(result.columns, list_columns(database, table));
    return result;
}

std::string SqliteDriver::get_table_ddl(std::string_view, std::string_view table) {
    // The name is compared as a value, so it needs no quoting and is not held to the identifier
    // rules.
    const Json params[] = {Json(std::string(table))};
    std::optional<std::string> ddl;
    bool first = true;
    {
        auto conn = m_pool->acquire();
        conn->run(kTableDdlSql, params, [&](sqlite3_stmt* stmt, std::size_t) {
            // exchange lets only the first row through, whatever it holds; a null there leaves ddl
            // unset and ends in the error below.
            if (!std::exchange(first, false) || sqlite3_column_type(stmt, kDdlSql) == SQLITE_NULL)
                return;
            // The text must be fetched before its size, because this call may convert the value to
            // UTF-8 and the byte count has to describe that form. The pointer belongs to SQLite
            // and lasts only until the statement moves on, hence the copy.
            const auto* text = sqlite3_column_text(stmt, kDdlSql);
            const int size = sqlite3_column_bytes(stmt, kDdlSql);
            ddl.emplace(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
        });
    }
    if (!ddl) throw DbError::invalid_input(table_not_found_text(table));
    // SQLite stores the CREATE statement without its closing semicolon, so one is added.
    return *ddl + ";";
}

}  // namespace qdb
