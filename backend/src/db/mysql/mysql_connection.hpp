#pragma once

// One MySQL-protocol connection (Connector/C) and what runs on it: the
// statement cache, prepared execution with bound parameters and typed reads
// of the result rows. Internal to the MySQL driver.

#include <mysql.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/mysql/reply_check.hpp"
#include "db/records.hpp"

namespace qdb::mysql {

enum class TlsMode { Disabled, Preferred, Required, VerifyCa, VerifyIdentity };

// Either family's names (ssl_mode_from); absent or empty is Preferred.
TlsMode tls_mode_from(const std::optional<std::string>& ssl_mode);

struct ConnectSettings {
    std::string host;
    unsigned int port = 0;
    std::string user;
    std::string password;
    std::optional<std::string> database;  // only when present and not empty
    TlsMode tls = TlsMode::Preferred;
};

ConnectSettings settings_from(const ConnectionConfig& config);

// Client-side failures (2000-2999 and Connector/C's own range): the connection
// is no longer in a known state.
bool is_client_error(unsigned int err);
// The text of a failure: "error returned from database: ..." for the server's
// errors, "error communicating with database: ..." for the network's.
std::string error_text(unsigned int err, const char* sqlstate, const char* message,
                       const char* what);

// Runs once per new connection, right after log-in, and again after a reset.
// Autocommit is set, never assumed: a server may start sessions without it
// (its global default, or init_connect), and an edit must be committed when
// it is reported written.
inline constexpr std::string_view kSessionSql =
    "SET sql_mode=(SELECT CONCAT(@@sql_mode, ',PIPES_AS_CONCAT,NO_ENGINE_SUBSTITUTION')),"
    "time_zone='+00:00',NAMES utf8mb4 COLLATE utf8mb4_unicode_ci,autocommit=1;";

inline constexpr unsigned int kBinaryCharset = 63;

// What the server says about one result column.
struct Field {
    std::string name;  // the label
    enum_field_types type = MYSQL_TYPE_NULL;
    unsigned int flags = 0;
    unsigned long length = 0;  // display length
    unsigned int charsetnr = 0;
};

// Statement parameters, appended in placeholder order.
class Params {
public:
    void add_null();
    void add_bool(bool value);
    void add_int(std::int64_t value);
    void add_uint(std::uint64_t value);
    void add_double(double value);
    void add_text(std::string value);
    void add_bytes(std::string value);  // binary: compared and stored byte for byte

    std::size_t size() const { return m_values.size(); }
    // Valid while this object lives and is not appended to.
    std::vector<MYSQL_BIND> binds();

private:
    struct Value {
        enum_field_types type = MYSQL_TYPE_NULL;
        bool is_unsigned = false;
        my_bool is_null = 0;
        long long integer = 0;
        signed char tiny = 0;
        double real = 0;
        std::string text;
        unsigned long length = 0;
    };
    std::vector<Value> m_values;
};

// How one output column is fetched, chosen from its protocol type.
enum class Slot { Integer, Float, Double, Time, Bytes };

// The current row's value of one column; valid during ResultHandler::on_row.
struct Cell {
    Slot slot = Slot::Bytes;
    bool is_null = true;
    bool is_unsigned = false;
    long long integer = 0;
    float single = 0;
    double real = 0;
    MYSQL_TIME time{};
    std::string_view bytes;
};

class ResultHandler {
public:
    virtual ~ResultHandler() = default;
    // A result set begins; its rows follow.
    virtual void on_columns(std::span<const Field> fields) = 0;
    virtual void on_row(std::span<const Cell> cells) = 0;
    // A result without rows (an OK packet), with the server's row count.
    virtual void on_ok(std::uint64_t affected_rows) = 0;
};

struct MysqlCloser {
    void operator()(MYSQL* m) const noexcept { mysql_close(m); }
};
struct StmtCloser {
    void operator()(MYSQL_STMT* s) const noexcept { mysql_stmt_close(s); }
};
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;

// Prepared statements of one connection, keyed by text, least recently used
// closed beyond the limit.
class StatementCache {
public:
    static constexpr std::size_t kLimit = 100;
    MYSQL_STMT* find(std::string_view sql);
    MYSQL_STMT* insert(std::string sql, StmtPtr stmt);
    void erase(std::string_view sql) noexcept;
    void clear() noexcept;
    std::size_t size() const { return m_lru.size(); }

private:
    using Entry = std::pair<std::string, StmtPtr>;
    std::list<Entry> m_lru;  // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator> m_index;
};

class Connection {
public:
    // Opens, logs in and runs the session statement, within `within`. A
    // refused TCP connection throws ConnectRefused; a time-out the pool's
    // time-out text.
    static std::unique_ptr<Connection> open(std::shared_ptr<const ConnectSettings> settings,
                                            std::chrono::milliseconds within);

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    // Prepares (or reuses) the statement, binds, executes and hands every
    // result to `out`. Throws DbError.
    void run(std::string_view sql, Params& params, ResultHandler& out);

    // Runs a statement without result rows worth keeping, waiting at most
    // `bound` for the server's whole answer; false when it did not come
    // whole that soon, and the connection is then broken. Other failures
    // throw.
    bool answers_within(std::string_view sql, std::chrono::milliseconds bound);
    bool broken() const noexcept { return m_broken; }

    // The columns the statement's result has as the server prepares it now,
    // names and kinds current: prepared for this alone and closed again.
    std::vector<Field> result_fields(std::string_view sql);

    // Whether the server's last answer says a transaction is open on the
    // session (its status flags).
    bool in_transaction() const noexcept;
    // Whether the session's sql_mode holds NO_BACKSLASH_ESCAPES (its status
    // flags): a backslash in a quoted text is then a character as it is.
    bool no_backslash_escapes() const noexcept;

    // The pool's hooks.
    bool healthy() noexcept;
    // Puts a connection whose session a user statement may have changed back
    // into its fresh state; false when that is not possible.
    bool restore() noexcept;

    // What execute_query may have done to the session; restore() undoes it.
    void session_touched(bool database_changed) noexcept {
        m_touched = true;
        m_database_changed = m_database_changed || database_changed;
    }

    std::size_t cached_statements() const { return m_cache.size(); }
    // Closes the statement, when kept: the client library refreshes a kept
    // statement's column types but not its names, so a read that must
    // see them as they are now prepares anew.
    void forget_statement(std::string_view sql) noexcept { m_cache.erase(sql); }
    // Closes every kept statement when the program changed a table's
    // structure since this connection last looked (a new generation).
    void forget_statements_before(std::uint64_t generation) noexcept {
        if (generation == m_generation) return;
        m_cache.clear();
        m_generation = generation;
    }

private:
    Connection(std::shared_ptr<const ConnectSettings> settings, MYSQL* handle,
               std::unique_ptr<ReplyTap> tap);
    MYSQL_STMT* prepared(std::string_view sql);
    MYSQL_STMT* executed(std::string_view sql, Params& params);
    void fetch_rows(MYSQL_STMT* stmt, ResultHandler& out);
    [[noreturn]] void fail_stmt(MYSQL_STMT* stmt, const char* what);
    // A row's fetch failed: a server's error in place of a row ends the
    // answer and leaves the connection in use.
    [[noreturn]] void fail_row(MYSQL_STMT* stmt);
    void check(int rc, const char* what);
    unsigned int server_status() const noexcept;
    // Runs the session statement; false when it failed or left the session
    // without autocommit.
    bool set_up_session() noexcept;
    // Ends a transaction the session was left in; false when it stays open.
    bool leave_open_transaction() noexcept;
    // A packet the tap refused is the reason of whatever the library reports.
    void fail_on_fault();
    [[noreturn]] void fail_without_reason();
    // Whether the server sent more than its answers (or closed the socket).
    bool bytes_left_unread() const;

    std::shared_ptr<const ConnectSettings> m_settings;
    std::unique_ptr<MYSQL, MysqlCloser> m_mysql;
    std::unique_ptr<ReplyTap> m_tap;  // after the handle: gone before it closes
    StatementCache m_cache;  // declared after the handle: closed before it
    bool m_broken = false;
    bool m_answer_ended = false;  // by the server's error, in the answer under way
    bool m_touched = false;
    bool m_database_changed = false;
    std::uint64_t m_generation = 0;
};

}  // namespace qdb::mysql
