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
#include "db/sqlserver/session_worker.hpp"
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

class TdsClient : public std::enable_shared_from_this<TdsClient> {
public:
    // Logs in through the configuration section `section` (host, port,
    // encryption, certificate checks and the log-in's time bound live
    // there). `open_bound` also bounds, each in all, what follows: the
    // probe for the cause of a failed TLS log-in, or the session settings.
    // `own_bound` bounds what the session sends on its own account later
    // (a USE, the rollback of reset()). Once `stop` is set, every call of
    // the session ends at once, its socket shut down.
    static std::shared_ptr<TdsClient> open(const TdsClientConfig& config, const std::string& section,
                                           std::chrono::milliseconds open_bound,
                                           std::chrono::milliseconds own_bound,
                                           std::shared_ptr<const std::atomic<bool>> stop = nullptr);
    ~TdsClient();
    TdsClient(const TdsClient&) = delete;
    TdsClient& operator=(const TdsClient&) = delete;

    // The calls that follow give up, shutting the socket down, once the
    // server has kept them waiting past `bound`; no call clears it, the
    // loan's end (reset()) does.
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

    // call(), then at once what reset() does for a transaction the
    // statement may have left (within `own_bound`), in the same request to
    // the session's worker; `answered` is when the statement's answer
    // ended. Cut while it hands back, the statement's outcome stands and
    // the session is not lent again.
    Outcome call_then_hand_back(const Statement& statement, RowSet* rows, std::chrono::steady_clock::duration* converting,
                                std::chrono::steady_clock::time_point* answered);

    // Rows of the first result set, each handed over as db-lib holds it.
    // With `on_columns` (shown the result set before its rows), the request
    // answers exactly one: an answer without, or with more, is not its own.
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
    // The calls that follow change rows or columns: a disconnect once a
    // request has begun to go out does not cut it; it answers as usual
    // when the server does within `own_bound`. Until reset().
    bool edit = false;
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
    struct Left {};  // thrown on the worker once the caller has left the call

    TdsClient(std::unique_ptr<DBPROCESS, DbprocDeleter> proc, int socket, std::unique_ptr<SessionWorker> worker);
    // Runs `work` on the session's worker while the caller waits for it, the
    // bound or the stop, whichever comes first. At the bound or the stop the
    // socket is shut down (once a request being sent is sent), which ends
    // every wait of db-lib at once; a request that still does not come back
    // (one still being sent, or db-lib looping on an answer without
    // reading) is left to the worker with the session, which is never lent
    // again, and counted in LeftCalls until it ends.
    // With `handing_back` (set by `work` once its statement is over), a cut
    // after that is not the call's failure.
    void run(std::function<void()> work, const bool* handing_back = nullptr);
    Outcome call_now(const Statement& statement, RowSet* rows, std::chrono::steady_clock::duration* converting);
    // On the worker: the rollback of reset(); its outcome is reset()'s.
    void hand_back_now();
    // Runs `touch`, which reaches the caller's objects, unless the caller
    // has gone; then throws Left.
    template <class F>
    void for_caller(F&& touch) {
        if (!SessionWorker::for_caller(std::forward<F>(touch))) throw Left{};
    }
    // Clears what the last call left and notes where this one's answer starts.
    void begin_call();
    // The answer is read: a whole answer taken without a byte from the
    // socket was what the last answer left in db-lib's buffer.
    void end_call();
    // What db-lib has taken from the socket so far (never more, less while
    // bytes arrive), if the system tells.
    std::optional<std::uint64_t> taken(bool* unread_left = nullptr) const;
    std::uint64_t batch_now(const std::string& sql);
    // Right before a request is sent: throws the disconnect once stopped.
    void going_out();
    void send_rpc(const Statement& statement);
    // Throws the DbError of a failed db-lib call.
    [[noreturn]] void fail(const char* what);
    void check(RETCODE rc, const char* what);
    std::string stopped_text(Stopped why) const;
    // A send that killed the session, of which db-lib said nothing.
    std::string lost_text() const;
    // What the server has acknowledged of what was sent.
    std::uint64_t acked() const;
    // On the worker, while a cut call's request is sent: the server has
    // taken none of it for the bound.
    bool send_stalled();

    std::unique_ptr<DBPROCESS, DbprocDeleter> m_proc;
    std::string m_connection;  // the server and the user, for LeftCalls
    std::shared_ptr<const void> m_left;  // held once a request was left to the worker
    // db-lib's socket, duplicated: shutting it down is safe from any thread,
    // whenever db-lib closes its own descriptor.
    int m_socket = -1;
    Messages m_messages;
    std::string m_home;  // the database of the log-in
    std::shared_ptr<const std::atomic<bool>> m_stop;
    std::chrono::milliseconds m_own_bound{30'000};
    std::optional<std::chrono::milliseconds> m_bound;
    std::chrono::milliseconds m_call_bound{0};  // the bound of the call under way
    std::optional<std::chrono::steady_clock::time_point> m_deadline;  // of the call under way
    std::optional<std::uint64_t> m_taken_at_start;
    std::optional<std::uint64_t> m_taken_at_end;  // of the last call, had it ended whole
    bool m_unread_at_end = false;  // bytes waited past the last call's answer as it ended
    bool m_more_follows = false;  // the next request follows this one at once
    std::optional<bool> m_handed_back;  // the last call rolled back (cleanly) on its own
    std::atomic<Stopped> m_stopped{Stopped::No};
    std::atomic<bool> m_doubtful{false};  // a call failed below the server's own errors
    std::atomic<bool> m_sending{false};   // dbrpcsend is under way
    std::uint64_t m_send_acked = 0;       // of the send under way, on the worker
    std::chrono::steady_clock::time_point m_send_moved;
    std::atomic<bool> m_went_out{false};  // the call's request began to go out
    bool m_edit = false;                  // the call under way is an edit's
    std::unique_ptr<SessionWorker> m_worker;
};

}  // namespace qdb::mssql
