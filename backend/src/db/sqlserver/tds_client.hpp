#pragma once
// Internal to the SQL Server driver: one logged-in FreeTDS db-lib session.
// The only header that includes db-lib.

#include <sybfront.h>
#include <sybdb.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/records.hpp"
#include "db/sqlserver/sqlserver_config.hpp"
#include "db/sqlserver/sqlserver_statements.hpp"

namespace qdb::mssql {

struct DbprocDeleter {
    void operator()(DBPROCESS* p) const noexcept { dbclose(p); }
};
struct LoginDeleter {
    void operator()(LOGINREC* l) const noexcept { dbloginfree(l); }
};

// The messages db-lib reports while one call of one session runs. db-lib's
// handlers are process-wide; they find the session through its user data,
// or, while the session is still being opened, through the opening thread.
struct Messages {
    std::optional<std::string> server_error;  // the first error token, formatted
    std::optional<std::string> client_error;  // the first db-lib failure, formatted
    int client_code = 0;
    int os_error = 0;
    void clear() { *this = {}; }
};

// The wire type's name of a result column, as near as db-lib's folded
// type and the column's nullability tell it.
std::string tds_type_name(int type, bool nullable);

// Reads a result set's rows into the row text; one per result set.
class RowReader {
public:
    RowReader(DBPROCESS* p, int columns);
    void write_row(DBPROCESS* p, RowSet& rows);

private:
    std::vector<int> m_types;
    std::string m_scratch;
};

class TdsClient {
public:
    // Logs in through the configuration section `section` (host, port,
    // encryption, certificate checks and the log-in's time bound live
    // there). `open_bound` also bounds, each in all, what follows: the
    // probe for the cause of a failed TLS log-in, or the session settings.
    // Once `stop` is set, every wait of the session ends within about a
    // second (db-lib asks between its one-second polls), its socket closed.
    static std::unique_ptr<TdsClient> open(const TdsClientConfig& config, const std::string& section,
                                           std::chrono::milliseconds open_bound,
                                           std::shared_ptr<const std::atomic<bool>> stop = nullptr);

    // The calls that follow give up, closing the socket, once the server has
    // kept them waiting past `bound`; no call clears it, the loan's end
    // (reset()) does.
    void set_answer_bound(std::optional<std::chrono::milliseconds> bound);

    // A plain SQL batch; the summed row counts. Throws DbError.
    std::uint64_t batch(const std::string& sql);

    // One statement as sp_executesql. With `rows`, the first result set that
    // has columns is written there and its columns returned; every other
    // result set is read and dropped. Returns the summed row counts.
    struct Outcome {
        std::vector<ColumnInfo> columns;
        std::uint64_t affected = 0;
        bool had_result_set = false;
    };
    Outcome call(const Statement& statement, RowSet* rows = nullptr,
                 std::chrono::steady_clock::duration* converting = nullptr);

    // Rows of the first result set, each handed over as db-lib holds it.
    // With `on_columns` (shown the result set before its rows), the request
    // always answers one: an answer without is another request's.
    void call_rows(const Statement& statement, const std::function<void(DBPROCESS*)>& on_row,
                   const std::function<void(DBPROCESS*)>& on_columns = {});

    // Makes `database` current with a plain USE unless it already is; an
    // empty name means the database this session logged in to.
    void use_database(std::string_view database);
    std::string current_database() const;

    // The pool's checks: the socket is open and has nothing unread.
    bool healthy() const;
    // The server sent bytes past the end of the last answer.
    bool answer_left_over() const;
    // Before the next loan: no answer bound and no transaction an earlier
    // borrower left; false (close the client) after a user's plain batch,
    // after a failure of the protocol or with bytes left unread.
    bool reset();

    // A user's statement ran: reset() has to look for an open transaction.
    bool may_hold_transaction = false;
    // A user's plain batch ran. SQL Server keeps what it set (SET options,
    // temporary tables, a transaction) for the session, and db-lib cannot
    // ask for TDS's reset of the session: the client is not lent again.
    bool ran_user_batch = false;

    // The answer is not one to the request (db-lib took another request's
    // for it, or the server lies): fails the call, and the session is not
    // lent again.
    [[noreturn]] void answer_unfit();

    Messages& messages() { return m_messages; }
    DBPROCESS* raw() const { return m_proc.get(); }

    // db-lib's interrupt check, between polls of a wait.
    bool should_stop();

private:
    enum class Stopped { No, Bound, Stop };

    explicit TdsClient(std::unique_ptr<DBPROCESS, DbprocDeleter> proc);
    // Clears what the last call left and starts this one's bound.
    void begin_call();
    void send_rpc(const Statement& statement);
    // Throws the DbError of a failed db-lib call.
    [[noreturn]] void fail(const char* what);
    void check(RETCODE rc, const char* what);

    std::unique_ptr<DBPROCESS, DbprocDeleter> m_proc;
    Messages m_messages;
    std::string m_home;  // the database of the log-in
    std::shared_ptr<const std::atomic<bool>> m_stop;
    std::optional<std::chrono::milliseconds> m_bound;
    std::optional<std::chrono::steady_clock::time_point> m_deadline;  // of the call under way
    Stopped m_stopped = Stopped::No;
    bool m_doubtful = false;  // a call failed below the server's own errors
};

}  // namespace qdb::mssql
