#include "db/sqlite/sqlite_connection.hpp"

#include <climits>
#include <limits>

namespace qdb {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// Foreign keys and recursive triggers are not always the library's default;
// schema_version reads the file header, so a file that is no database fails
// here rather than at the first statement.
constexpr std::string_view kConnectionSetupSql = R"sql(
PRAGMA foreign_keys = ON;
PRAGMA recursive_triggers = ON;
PRAGMA schema_version;
)sql";

bool only_blank(const char* begin, const char* end) {
    for (const char* p = begin; p != end; ++p) {
        if (*p != ' ' && *p != '\t' && *p != '\n' && *p != '\r' && *p != '\f') return false;
    }
    return true;
}

// Resets a statement on every path, so that no cached statement keeps a read
// transaction (and its lock) open between uses.
struct ResetOnExit {
    sqlite3_stmt* stmt;
    ~ResetOnExit() {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }
};

}  // namespace

void sqlite_bind_json_value(sqlite3_stmt* stmt, int index, const Json& value) {
    // Bind failures (a range error) surface when the statement steps.
    switch (value.type()) {
        case Json::value_t::null:
        case Json::value_t::discarded: sqlite3_bind_null(stmt, index); break;
        case Json::value_t::boolean: sqlite3_bind_int64(stmt, index, value.get<bool>() ? 1 : 0); break;
        case Json::value_t::number_integer:
            sqlite3_bind_int64(stmt, index, value.get<std::int64_t>());
            break;
        case Json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                sqlite3_bind_int64(stmt, index, static_cast<std::int64_t>(u));
            else
                sqlite3_bind_double(stmt, index, static_cast<double>(u));
            break;
        }
        case Json::value_t::number_float: sqlite3_bind_double(stmt, index, value.get<double>()); break;
        case Json::value_t::string: {
            const auto& s = value.get_ref<const std::string&>();
            sqlite3_bind_text64(stmt, index, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
        case Json::value_t::array:
        case Json::value_t::object:
        case Json::value_t::binary: {  // documents as JSON text, an exact number as its digits
            const std::string text = dump_json(value);
            sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
    }
}

std::unique_ptr<SqliteConnection> SqliteConnection::open(const std::string& path, bool uri) {
    // NOMUTEX: the pool lends a connection to one thread at a time.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    std::string name = path;
    if (uri) {
        flags |= SQLITE_OPEN_URI;
    } else if (name.size() >= 5 && sqlite3_strnicmp(name.c_str(), "file:", 5) == 0) {
        // This library reads names starting with "file:" as URIs; a plain
        // relative name must stay a name.
        name.insert(0, "./");
    }
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
    std::unique_ptr<SqliteConnection> conn(new SqliteConnection(SqliteDbPtr(raw)));
    conn->check(raw ? rc : SQLITE_NOMEM, "opening the database");
    sqlite3_extended_result_codes(conn->handle(), 1);
    conn->check(sqlite3_busy_timeout(conn->handle(), kBusyTimeoutMs), "setting the busy timeout");
    conn->run(kConnectionSetupSql);
    return conn;
}

SqliteConnection::~SqliteConnection() = default;

void SqliteConnection::check(int rc, std::string_view what) const {
    if (rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE) return;
    const char* message = m_db ? sqlite3_errmsg(m_db.get()) : nullptr;
    if (message && *message) throw DbError::database(message);
    throw DbError::database(std::string(sqlite3_errstr(rc)) + " while " + std::string(what));
}

sqlite3_stmt* SqliteConnection::cached(std::string_view sql) {
    const auto it = m_cache.find(sql);
    if (it == m_cache.end()) return nullptr;
    m_lru.splice(m_lru.end(), m_lru, it->second);
    return it->second->second.get();
}

void SqliteConnection::remember(std::string_view sql, SqliteStmtPtr stmt) {
    if (m_lru.size() >= kCacheCapacity) {
        m_cache.erase(m_lru.front().first);
        m_lru.pop_front();
    }
    m_lru.emplace_back(std::string(sql), std::move(stmt));
    auto last = std::prev(m_lru.end());
    m_cache.emplace(last->first, last);
}

std::uint64_t SqliteConnection::step_all(sqlite3_stmt* stmt, std::size_t statement_index,
                                         std::span<const Json>& params, const RowSink& on_row) {
    ResetOnExit guard{stmt};
    const int wanted = sqlite3_bind_parameter_count(stmt);
    for (int i = 1; i <= wanted && !params.empty(); ++i) {
        sqlite_bind_json_value(stmt, i, params.front());
        params = params.subspan(1);
    }
    sqlite3* db = m_db.get();
    const auto total_before = sqlite3_total_changes64(db);
    for (;;) {
        const int rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            if (on_row) on_row(stmt, statement_index);
            continue;
        }
        if (rc == SQLITE_DONE) break;
        check(rc, "running a statement");
    }
    // sqlite3_changes keeps the count of the last INSERT/UPDATE/DELETE, so it
    // only belongs to this statement when the total moved.
    return sqlite3_total_changes64(db) != total_before
               ? static_cast<std::uint64_t>(sqlite3_changes64(db))
               : 0;
}

std::uint64_t SqliteConnection::run(std::string_view sql, std::span<const Json> params,
                                    const RowSink& on_row) {
    if (sql.size() > static_cast<std::size_t>(INT_MAX))
        throw DbError::database("statement text is too long");
    if (sqlite3_stmt* stmt = cached(sql)) return step_all(stmt, 0, params, on_row);

    std::uint64_t changes = 0;
    const char* begin = sql.data();
    const char* const end = sql.data() + sql.size();
    std::size_t index = 0;
    while (begin != end) {
        sqlite3_stmt* raw = nullptr;
        const char* tail = nullptr;
        const int rc = sqlite3_prepare_v3(m_db.get(), begin, static_cast<int>(end - begin),
                                          SQLITE_PREPARE_PERSISTENT, &raw, &tail);
        SqliteStmtPtr stmt(raw);
        check(rc, "preparing a statement");
        if (!tail) tail = end;
        if (!stmt) {  // only blanks or a comment were left
            begin = tail;
            continue;
        }
        // A text that is one statement is kept for reuse; the pieces of a
        // longer text are not.
        if (index == 0 && only_blank(tail, end)) {
            sqlite3_stmt* kept = stmt.get();
            remember(sql, std::move(stmt));
            return step_all(kept, 0, params, on_row);
        }
        changes += step_all(stmt.get(), index, params, on_row);
        ++index;
        begin = tail;
    }
    return changes;
}

bool SqliteConnection::end_open_transaction() noexcept {
    if (sqlite3_get_autocommit(m_db.get())) return true;
    return sqlite3_exec(m_db.get(), "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK &&
           sqlite3_get_autocommit(m_db.get());
}

}  // namespace qdb
