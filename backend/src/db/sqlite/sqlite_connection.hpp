#pragma once

// Internal to the SQLite driver: one open database handle with its statement
// cache. Only the driver's own sources include this (it brings <sqlite3.h>).

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "db/error.hpp"
#include "db/json.hpp"

namespace qdb {

struct SqliteDbCloser {
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
struct SqliteStmtFinalizer {
    void operator()(sqlite3_stmt* stmt) const noexcept { sqlite3_finalize(stmt); }
};
using SqliteDbPtr = std::unique_ptr<sqlite3, SqliteDbCloser>;
using SqliteStmtPtr = std::unique_ptr<sqlite3_stmt, SqliteStmtFinalizer>;

// Appends `value` as parameter `index` (1-based) by its JSON kind: null,
// booleans as 1/0, 64-bit integers, larger integers and other numbers as
// doubles, strings as text, arrays and objects as their compact JSON text.
void sqlite_bind_json_value(sqlite3_stmt* stmt, int index, const Json& value);

class SqliteConnection {
public:
    // Called for every row, with the statement positioned on it and the
    // position of that statement within the text (0 for the first).
    using RowSink = std::function<void(sqlite3_stmt* stmt, std::size_t statement_index)>;

    // Opens `path` as a plain file name (created when missing) and applies the
    // connection settings. A `uri` opens an SQLite URI instead (only the
    // driver's own shared in-memory database uses that).
    static std::unique_ptr<SqliteConnection> open(const std::string& path, bool uri = false);

    SqliteConnection(const SqliteConnection&) = delete;
    SqliteConnection& operator=(const SqliteConnection&) = delete;
    ~SqliteConnection();

    // Runs every statement of `sql` in order; `params` are taken in order by
    // the statements' placeholders. Returns the rows the statements changed
    // directly (SQLite's change count, summed over the statements).
    std::uint64_t run(std::string_view sql, std::span<const Json> params, const RowSink& on_row);
    std::uint64_t run(std::string_view sql, std::span<const Json> params = {}) {
        return run(sql, params, {});
    }

    // Ends a transaction a user's statement left open; false when that failed
    // and the connection should not be reused.
    bool end_open_transaction() noexcept;

    // The one place a library status becomes a DbError with its message.
    void check(int rc, std::string_view what) const;

    sqlite3* handle() const noexcept { return m_db.get(); }

private:
    explicit SqliteConnection(SqliteDbPtr db) : m_db(std::move(db)) {}

    sqlite3_stmt* cached(std::string_view sql);
    void remember(std::string_view sql, SqliteStmtPtr stmt);
    std::uint64_t step_all(sqlite3_stmt* stmt, std::size_t statement_index,
                           std::span<const Json>& params, const RowSink& on_row);

    static constexpr std::size_t kCacheCapacity = 100;

    SqliteDbPtr m_db;
    // Least recently used at the front. Declared after m_db so that the
    // statements are finalized before the handle closes.
    std::list<std::pair<std::string, SqliteStmtPtr>> m_lru;
    std::unordered_map<std::string_view, decltype(m_lru)::iterator> m_cache;
};

}  // namespace qdb
