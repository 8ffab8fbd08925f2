// Connection set-up of the PostgreSQL driver: libpq settings from the
// profile, failure texts, the session's statement runner and the pool hooks.
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include <poll.h>

#include "db/postgres/postgres_session.hpp"
#include "db/sql_connect.hpp"
#include "db/sql_helpers.hpp"

namespace qdb {

namespace {

// The profile replaces these; left in the environment they would fill in a
// value the profile leaves empty (an empty password taken from PGPASSWORD,
// PGHOSTADDR redirecting the connection). Cleared before main, while the
// process still has one thread.
const bool kConnectionEnvironmentCleared = [] {
    for (const char* name :
         {"PGHOST", "PGHOSTADDR", "PGPORT", "PGDATABASE", "PGUSER", "PGPASSWORD", "PGPASSFILE",
          "PGSERVICE", "PGSERVICEFILE", "PGSSLMODE", "PGREQUIRESSL", "PGGSSENCMODE",
          "PGTARGETSESSIONATTRS", "PGCONNECT_TIMEOUT", "PGCLIENTENCODING", "PGDATESTYLE", "PGTZ"})
        ::unsetenv(name);
    return true;
}();

constexpr const char* kNoFile = "/nonexistent/quenfeldb";

void ignore_notice(void*, const char*) {}

std::string_view first_line(std::string_view text) {
    const auto end = text.find('\n');
    return end == std::string_view::npos ? text : text.substr(0, end);
}

// libpq prefixes every attempt with "connection to server at ... failed: ";
// the last attempt's own text is what the user needs.
std::string_view attempt_text(std::string_view message) {
    constexpr std::string_view kFailed = " failed: ";
    const auto at = message.rfind(kFailed);
    if (at != std::string_view::npos) message.remove_prefix(at + kFailed.size());
    return first_line(message);
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    return std::string(text);
}

// The server's refusals of a log-in under SQLSTATE 57P03 (it cannot take
// connections now) and 53300 (it is full). libpq gives no SQLSTATE for a
// failed log-in, so they are known by their texts.
constexpr std::string_view kWorthWaitingFor[] = {
    "the database system is starting up",
    "the database system is not yet accepting connections",
    "the database system is not accepting connections",  // a standby without hot standby
    "the database system is in recovery mode",
    "the database system is shutting down",
    "too many clients already",
    "too many connections for",  // a role's or a database's limit
    "remaining connection slots are reserved",
};

// A failed log-in as one DbError; refusals the pool should retry are thrown
// as ConnectRefused.
[[noreturn]] void throw_connect_failure(std::string_view message) {
    const auto text = attempt_text(message);
    for (std::string_view severity : {"FATAL:  ", "ERROR:  "}) {
        if (!text.starts_with(severity)) continue;
        const auto server = text.substr(severity.size());
        if (std::any_of(std::begin(kWorthWaitingFor), std::end(kWorthWaitingFor),
                        [&](std::string_view part) { return contains(server, part); }))
            throw ConnectRefused("error returned from database: " + trimmed(server));
        throw DbError::database("error returned from database: " + trimmed(server));
    }
    // libpq's connect_timeout is the rest of the pool's wait: the wait is over.
    if (contains(text, "timeout expired")) throw DbError::database(kPoolTimedOut);
    if (contains(text, std::strerror(ECONNREFUSED)))
        throw ConnectRefused("error communicating with database: " + trimmed(text));
    if (contains(text, "SSL") || contains(text, "certificate"))
        throw DbError::database(
            "error occurred while attempting to establish a TLS connection: " + trimmed(text));
    throw DbError::database("error communicating with database: " + trimmed(text));
}

// What a statement answered when the answer is none it can have: a second
// completion, rows where none belong, another command's tag, a COPY.
constexpr const char* kMisfitAnswer =
    "error communicating with database: the server's answer does not fit the statement sent";

// Notifications of a LISTEN the user left on the session: nothing reads
// them, and libpq keeps each until asked.
void drop_notifications(PGconn* conn) {
    while (PGnotify* notify = PQnotifies(conn)) PQfreemem(notify);
}

bool is_copy(ExecStatusType status) {
    return status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH;
}

// The most a statement the driver sends of itself is answered with: the
// largest catalogue (a schema of a million tables, a table of 1,600
// columns) stays far below. Each value counts 16 bytes more for libpq's
// record of it, so that empty values cost too.
constexpr std::size_t kMostOwnRows = 1'000'000;
constexpr std::size_t kMostOwnBytes = std::size_t{128} << 20;
constexpr std::size_t kValueOverhead = 16;
constexpr const char* kOwnAnswerTooLarge =
    "error communicating with database: the server's answer passed 1,000,000 rows or 128 MiB, more than "
    "any the program's own statements have";

// "UPDATE 1" names UPDATE; "UPDATEX 1" and "SELECT 1" do not.
bool names_command(const PGresult* result, std::string_view tag) {
    const std::string_view status = PQcmdStatus(const_cast<PGresult*>(result));
    return status.starts_with(tag) && (status.size() == tag.size() || status[tag.size()] == ' ');
}

// One log-in, on a thread of its own that the caller stops waiting for at
// its bound: libpq computes a SCRAM proof inside its connect call, for as
// many iterations as the server names, and none of its time-outs covers that.
struct LogIn {
    std::vector<std::pair<std::string, std::string>> settings;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    bool abandoned = false;
    pg::ConnHandle conn;

    void run() {
        std::vector<const char*> keys;
        std::vector<const char*> values;
        for (const auto& [key, value] : settings) {
            keys.push_back(key.c_str());
            values.push_back(value.c_str());
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
        pg::ConnHandle opened(PQconnectdbParams(keys.data(), values.data(), 0));
        const std::lock_guard lock(mutex);
        if (abandoned) return;  // closed as this returns, after the lock
        conn = std::move(opened);
        done = true;
        finished.notify_one();
    }
};

}  // namespace

namespace pg {

std::string_view libpq_sslmode(const std::optional<std::string>& ssl_mode) {
    switch (ssl_mode_from(ssl_mode)) {
        // "allow" never tries TLS here: it is the plain connection of "disable".
        case SslMode::Disable:
        case SslMode::Allow: return "disable";
        case SslMode::Prefer: return "prefer";
        case SslMode::Require: return "require";
        case SslMode::VerifyCa: return "verify-ca";
        case SslMode::VerifyFull: return "verify-full";
    }
    return "require";
}

ConnectionSettings connection_settings(const ConnectionConfig& config) {
    require_host_and_user(config);
    ConnectionSettings s;
    const auto add = [&s](std::string key, std::string value) {
        s.emplace_back(std::move(key), std::move(value));
    };
    add("host", config.host);
    add("port", std::to_string(config.port));
    add("user", config.username);
    add("password", config.password);
    add("dbname", config.database.value_or("postgres"));
    const auto mode = libpq_sslmode(config.sslMode);
    add("sslmode", std::string(mode));
    if (mode == "verify-ca" || mode == "verify-full") {
        // Roots: PGSSLROOTCERT, else libpq's own file, else the system's bundle.
        const char* home = std::getenv("HOME");
        const bool own_file =
            home && std::filesystem::exists(std::filesystem::path(home) / ".postgresql/root.crt");
        if (!std::getenv("PGSSLROOTCERT") && !own_file &&
            std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt"))
            add("sslrootcert", "/etc/ssl/certs/ca-certificates.crt");
    } else {
        // libpq would verify against a root file found on disk; these modes never verify.
        add("sslrootcert", kNoFile);
    }
    add("gssencmode", "disable");
    add("passfile", kNoFile);
    add("client_encoding", "UTF8");
    std::string options = "-c DateStyle=ISO,\\ MDY -c TimeZone=UTC -c extra_float_digits=2";
    if (const char* extra = std::getenv("PGOPTIONS"); extra && *extra) {
        options += ' ';
        options += extra;
    }
    add("options", options);
    if (config.appName && !config.appName->empty()) add("application_name", *config.appName);
    return s;
}

std::unique_ptr<PgSession> open_session(const ConnectionSettings& settings,
                                        std::chrono::milliseconds time_left, Dialect dialect) {
    auto login = std::make_shared<LogIn>();
    login->settings = settings;
    const auto seconds = std::max<long long>(
        1, std::chrono::ceil<std::chrono::seconds>(time_left).count());
    login->settings.emplace_back("connect_timeout", std::to_string(seconds));
    try {
        std::thread([login] { login->run(); }).detach();
    } catch (const std::system_error&) {
        throw DbError::database("error communicating with database: no thread for the log-in");
    }
    ConnHandle conn;
    {
        std::unique_lock lock(login->mutex);
        if (!login->finished.wait_for(lock, time_left, [&] { return login->done; })) {
            login->abandoned = true;  // it closes its connection itself when it ends
            throw DbError::database(kPoolTimedOut);
        }
        conn = std::move(login->conn);
    }
    if (!conn) throw DbError::database("error communicating with database: out of memory");
    if (PQstatus(conn.get()) != CONNECTION_OK) throw_connect_failure(PQerrorMessage(conn.get()));
    PQsetNoticeProcessor(conn.get(), ignore_notice, nullptr);
    return std::make_unique<PgSession>(std::move(conn), dialect);
}

// The one place where libpq's status becomes a DbError.
void check(PGconn* conn, PGresult* result) {
    const auto status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    switch (status) {
        case PGRES_COMMAND_OK:
        case PGRES_TUPLES_OK:
        case PGRES_EMPTY_QUERY: return;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH: {
            // Leave copy mode so the session stays usable.
            if (status == PGRES_COPY_IN) PQputCopyEnd(conn, "not supported");
            char* buffer = nullptr;
            while (status != PGRES_COPY_IN && PQgetCopyData(conn, &buffer, 0) > 0)
                PQfreemem(buffer);
            // A COPY the server starts again is none the user asked for: the
            // session stays in COPY mode, and the pool closes it.
            while (PGresult* rest = PQgetResult(conn)) {
                const bool again = is_copy(PQresultStatus(rest));
                PQclear(rest);
                if (again) break;
            }
            throw DbError::database("COPY to or from the client is not supported");
        }
        default: break;
    }
    if (result && PQstatus(conn) == CONNECTION_OK) {
        if (const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY))
            throw DbError::database(std::string("error returned from database: ") + primary);
    }
    throw DbError::database("error communicating with database: " +
                            trimmed(first_line(PQerrorMessage(conn))));
}

bool Answers::take(Result result) {
    // One statement answers one completion or one error; a server that sends
    // more (an endless stream of errors, each kept in libpq's error text) is
    // not read further, and the session is closed mid-answer.
    if (++m_results > std::max(kMostResults, m_statements)) {
        m_misfit = true;
        return false;
    }
    switch (PQresultStatus(result.get())) {
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY:
            // In a batch each completion but the last is checked as it comes.
            if (++m_completions > m_statements || (m_completion && !fits(m_completion.get())))
                m_misfit = true;
            else
                m_completion = std::move(result);
            return true;
        case PGRES_COPY_IN:
        case PGRES_COPY_OUT:
        case PGRES_COPY_BOTH: m_copy = std::move(result); return false;
        case PGRES_PIPELINE_SYNC: m_synced = true; return false;
        default:
            if (!m_error) m_error = std::move(result);
            return true;
    }
}

Result Answers::finish(PGconn* conn) {
    if (m_error) check(conn, m_error.get());
    // Some faults of an answer libpq notes only in its error text, and then
    // ends the answer without a result for them: a DataRow without a
    // RowDescription after the completion, say.
    if (const char* noted = PQerrorMessage(conn); noted && *noted)
        throw DbError::database("error communicating with database: " + trimmed(first_line(noted)));
    if (m_copy) {
        // Only the user's own text may ask for a COPY; leaving it may wait on the server.
        if (m_expect.kind == Expect::Kind::UserText) check(conn, m_copy.get());
        throw DbError::database(kMisfitAnswer);
    }
    if (!m_completion || m_misfit || m_completions != m_statements || !fits(m_completion.get()))
        throw DbError::database(kMisfitAnswer);
    if (!m_no_transaction.empty() &&
        (m_expect.kind == Expect::Kind::UserText || m_expect.kind == Expect::Kind::UserRows))
        throw DbError::database("The server answered \"" + m_no_transaction +
                                "\": each run is its own transaction here, so this statement did nothing");
    return std::move(m_completion);
}

bool Answers::fits(const PGresult* completion) const {
    const auto status = PQresultStatus(completion);
    bool fits = true;
    switch (m_expect.kind) {
        case Expect::Kind::Rows: fits = status == PGRES_TUPLES_OK; break;
        case Expect::Kind::Command: fits = status == PGRES_COMMAND_OK; break;
        // A text whose statement the server found none of (a nested comment
        // hides it) answers EmptyQuery: no rows.
        case Expect::Kind::UserRows:
        case Expect::Kind::UserText: break;
    }
    return fits && (m_expect.tag.empty() || names_command(completion, m_expect.tag));
}

namespace {

// What the server said aside while a statement ran: a notice (a trigger's
// RAISE NOTICE) is the statement at work and counts as progress, as a row
// does; the warning that a statement found no transaction to act on goes to
// the answers.
struct Aside {
    Answers* answers;
    std::uint64_t notices = 0;
};

void receive_notice(void* arg, const PGresult* notice) {
    auto* aside = static_cast<Aside*>(arg);
    ++aside->notices;
    const char* state = PQresultErrorField(notice, PG_DIAG_SQLSTATE);
    const char* message = PQresultErrorField(notice, PG_DIAG_MESSAGE_PRIMARY);
    if (state && message && std::string_view(state) == "25P01") aside->answers->no_transaction(message);
}

}  // namespace

bool read_answer(PGconn* conn, Answers& answers, const std::function<void(Result)>& on_row,
                 std::optional<std::chrono::steady_clock::time_point> deadline) {
    // libpq's blocking reads gather the whole answer, rows and notifications,
    // before they return: here rows come one at a time, and notifications are
    // freed after every read from the socket.
    PQsetSingleRowMode(conn);
    Aside aside{&answers};
    struct Restore {
        PGconn* conn;
        PQnoticeReceiver previous;
        ~Restore() { PQsetNoticeReceiver(conn, previous, nullptr); }
    } restore{conn, PQsetNoticeReceiver(conn, receive_notice, &aside)};
    std::uint64_t notices_seen = 0;
    const auto bound = answer_bound();
    // Since when the server has been sending without a row or a result; a
    // silence before the first byte is the server at work, never counted.
    bool sending = false;
    std::chrono::steady_clock::time_point sending_since{};
    for (;;) {
        while (!PQisBusy(conn)) {
            PGresult* next = PQgetResult(conn);
            if (!next) {
                drop_notifications(conn);
                return true;
            }
            Result result(next);
            sending = false;
            if (PQresultStatus(next) == PGRES_SINGLE_TUPLE) {
                answers.row();
                on_row(std::move(result));
                continue;
            }
            if (!answers.take(std::move(result))) {
                drop_notifications(conn);
                return true;
            }
        }
        drop_notifications(conn);
        if (aside.notices != notices_seen) {
            notices_seen = aside.notices;
            sending = false;
        }
        // A correct server is silent while it works, and then answers; one
        // that keeps sending other messages (notifications, parameter
        // reports) all that time is cut off. libpq offers no count of
        // parameter reports, so time is their bound too. A deadline bounds
        // the whole answer already.
        const auto now = std::chrono::steady_clock::now();
        if (!deadline && sending && now - sending_since > bound)
            throw DbError::database("error communicating with database: the server kept sending for " +
                                    std::to_string(std::chrono::ceil<std::chrono::seconds>(bound).count()) +
                                    " s without answering the statement");
        int wait_ms = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
            if (left.count() <= 0) return false;
            wait_ms = static_cast<int>(std::min<long long>(left.count(), 1'000'000'000));
        }
        pollfd wait{PQsocket(conn), POLLIN, 0};
        const int ready = ::poll(&wait, 1, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) check(conn, nullptr);
        if (ready == 0) continue;  // the deadline, seen above
        if (!sending) {
            sending = true;
            sending_since = std::chrono::steady_clock::now();
        }
        if (!PQconsumeInput(conn)) check(conn, nullptr);
    }
}

bool answers_within(PGconn* conn, const char* sql, std::chrono::milliseconds bound) {
    // The bound holds for the whole answer, not for each message of it: a
    // server that keeps sending (rows, notifications, errors, parameter
    // reports) is cut off there. One row too many fails the answer before
    // libpq gathers more.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    if (!PQsendQuery(conn, sql)) check(conn, nullptr);
    Answers answers(Expect::rows());
    int rows = 0;
    const bool answered = read_answer(
        conn, answers,
        [&](Result) {
            if (++rows > 1) throw DbError::database(kMisfitAnswer);
        },
        deadline);
    if (answered) answers.finish(conn);
    return answered;
}

Result read_own_answer(PGconn* conn, Answers& answers) {
    Result rows;
    std::size_t bytes = 0;
    read_answer(conn, answers, [&](Result next) {
        const int row = rows ? PQntuples(rows.get()) : 0;
        if (static_cast<std::size_t>(row) >= kMostOwnRows) throw DbError::database(kOwnAnswerTooLarge);
        if (!rows) {
            rows.reset(PQcopyResult(next.get(), PG_COPYRES_ATTRS));
            if (!rows) throw DbError::database("error communicating with database: out of memory");
        }
        const int fields = PQnfields(next.get());
        if (fields != PQnfields(rows.get())) throw DbError::database(kMisfitAnswer);
        for (int c = 0; c < fields; ++c) {
            const bool null = PQgetisnull(next.get(), 0, c);
            const int length = null ? -1 : PQgetlength(next.get(), 0, c);
            bytes += kValueOverhead + static_cast<std::size_t>(null ? 0 : length);
            if (bytes > kMostOwnBytes) throw DbError::database(kOwnAnswerTooLarge);
            if (!PQsetvalue(rows.get(), row, c, null ? nullptr : PQgetvalue(next.get(), 0, c), length))
                throw DbError::database("error communicating with database: out of memory");
        }
    });
    return rows;
}

bool session_is_healthy(PgSession& session) {
    if (PQstatus(session.raw()) != CONNECTION_OK) return false;
    // What a user's text left, and the check that no statement of the
    // user's stands in for one of the driver's, are this hand-out's round trip.
    if (session.reset_due()) return session.back_to_log_in(true);
    if (session.verify_due()) return session.verify_kept();
    return answers_empty_query(session);
}

bool session_is_alive(PgSession& session) {
    if (PQstatus(session.raw()) != CONNECTION_OK) return false;
    // A query tab's PREPARE is gone before the next query, as before a grid call.
    if (session.reset_due()) return session.back_to_log_in(session.user_prepared());
    if (session.user_prepared()) return session.verify_kept();
    return answers_empty_query(session);
}

bool answers_empty_query(PgSession& session) {
    if (!PQsendQuery(session.raw(), "")) return false;
    Answers answers(Expect::user_text());
    try {
        read_own_answer(session.raw(), answers);
        const auto result = answers.finish(session.raw());
        return PQresultStatus(result.get()) == PGRES_EMPTY_QUERY;
    } catch (const DbError&) {
        return false;
    }
}

// What one operation did to its session must not reach the next user.
bool session_reset(PgSession& session) {
    if (PQstatus(session.raw()) != CONNECTION_OK || PQpipelineStatus(session.raw()) != PQ_PIPELINE_OFF)
        return false;
    bool rolled_back = false;
    switch (PQtransactionStatus(session.raw())) {
        case PQTRANS_IDLE: break;
        // The reset runs outside any transaction block: an open one ends first.
        case PQTRANS_INTRANS:
        case PQTRANS_INERROR:
            if (!session.run_own("ROLLBACK", "ROLLBACK")) return false;
            rolled_back = true;
            break;
        default: return false;
    }
    // Locks went behind the text; the rest of the reset is the next hand-out's ping.
    if (session.reset_due() && !rolled_back) return true;
    if (session.user_statement_ran || !session.settings_as_opened()) return session.back_to_log_in(false);
    return true;
}

}  // namespace pg

namespace {

std::string_view sqlstate(const PGresult* result) {
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    return state ? state : "";
}

bool failed(const PGresult* result) {
    return !result || PQresultStatus(result) == PGRES_FATAL_ERROR;
}


// The parameters the driver relies on that the server reports on each
// change; the others it relies on (extra_float_digits, bytea_output, search
// path) no statement of its own changes.
constexpr const char* kReportedSettings[] = {"client_encoding", "DateStyle", "IntervalStyle",
                                             "TimeZone", "standard_conforming_strings"};

// DISCARD ALL's statements, less DEALLOCATE ALL and DISCARD PLANS, which
// would drop the driver's statements with the user's: the user's go before
// the driver next uses its own (verify_kept). DISCARD ALL itself cannot run
// in a batch or a pipeline, which are transaction blocks. RESET ALL leaves
// the role and the authorization; the authorization is set back when the
// server reports it changed (or does not report it).
constexpr const char* kBackToLogIn[] = {"CLOSE ALL", "RESET ROLE", "RESET ALL", "DISCARD TEMP",
                                        "DISCARD SEQUENCES"};
// What other sessions see of one that waits in the pool (its locks, and
// the notifications queued for it): given up behind the user's text, in the
// same round trip, or first in the reset otherwise.
constexpr const char* kAtOnce[] = {"SELECT pg_catalog.pg_advisory_unlock_all()", "UNLISTEN *"};
constexpr int kAtOnceStatements = static_cast<int>(std::size(kAtOnce));
// The statements prepared by SQL, the user's (only the protocol makes the
// driver's); from the function, which costs the server less than the view.
// Qualified names: a user's search path may still stand.
constexpr const char* kCountUsersPrepared =
    "pg_catalog.count(*) FILTER (WHERE from_sql) FROM pg_catalog.pg_prepared_statement()";
const std::string kUsersPreparedSql = std::string("SELECT ") + kCountUsersPrepared;

// The reset as one batch, with the count of the user's prepared statements
// when the driver's are to be verified (its row comes before any
// completion), and without what already went behind the user's text.
struct Batch {
    std::string sql;
    int statements = 0;
    int fields = 0;  // of the batch's one row; 0: no row
};
Batch back_to_log_in_batch(bool verify, bool given_up) {
    Batch batch;
    const auto add = [&](std::string statement) {
        batch.sql += statement + "; ";
        ++batch.statements;
    };
    if (given_up && verify) add(std::string("SELECT ") + kCountUsersPrepared);
    if (!given_up) add(verify ? std::string(kAtOnce[0]) + ", " + kCountUsersPrepared : kAtOnce[0]);
    batch.fields = verify ? (given_up ? 1 : 2) : (given_up ? 0 : 1);
    for (const char* statement : kBackToLogIn) add(statement);
    if (!given_up) add(kAtOnce[1]);
    return batch;
}

constexpr const char* kAuthorizationSql = "SET SESSION AUTHORIZATION DEFAULT; ";
constexpr const char* kAuthorization = "session_authorization";

}  // namespace

PgSession::PgSession(pg::ConnHandle conn, pg::Dialect dialect) : m_conn(std::move(conn)), m_dialect(dialect) {
    for (const char* name : kReportedSettings) {
        const char* value = PQparameterStatus(raw(), name);
        m_reported.emplace_back(name, value ? value : "");
    }
    if (const char* authorization = PQparameterStatus(raw(), kAuthorization)) m_authorization = authorization;
}

bool PgSession::settings_as_opened() const {
    for (const auto& [name, value] : m_reported) {
        const char* now = PQparameterStatus(raw(), name);
        if (value != (now ? now : "")) return false;
    }
    return true;
}

bool PgSession::authorization_as_opened() const {
    const char* authorization = PQparameterStatus(raw(), kAuthorization);
    return authorization && m_authorization && *m_authorization == authorization;
}

bool PgSession::run_own(const char* sql, std::string_view tag) {
    if (!PQsendQuery(raw(), sql)) return false;
    pg::Answers answers(pg::Expect::command(tag));
    try {
        pg::read_own_answer(raw(), answers);
        answers.finish(raw());
    } catch (const DbError&) {
        return false;
    }
    return true;
}

bool PgSession::back_to_log_in(bool verify) {
    // DISCARD ALL but for the driver's own statements, in one round trip:
    // role and authorization, every setting, cursors, listens, temporary
    // objects, sequence state and locks all go. The driver's statements stay
    // prepared (their plans are the costly part of a page), and can be told
    // from any a user made: only the protocol makes them, never SQL. With
    // `verify`, the user's are counted too, and dropped with ours when there
    // are any (verify_kept). A user's text that closed one of ours is seen
    // at its next run (26000), and the cache forgotten then. The settings
    // come back to the values of the log-in, which are the driver's own (its
    // start-up packet sets them), not the server's defaults.
    const bool given_up = m_reset_due;  // the locks and listens went behind the text
    reset_done();
    m_reset_due = false;
    const bool as_logged_in = authorization_as_opened();
    static const Batch batches[2][2] = {{back_to_log_in_batch(false, false), back_to_log_in_batch(false, true)},
                                        {back_to_log_in_batch(true, false), back_to_log_in_batch(true, true)}};
    const Batch& batch = batches[verify ? 1 : 0][given_up ? 1 : 0];
    const std::string sql = (as_logged_in ? "" : kAuthorizationSql) + batch.sql;
    if (!PQsendQuery(raw(), sql.c_str())) return false;
    // A row statement among commands: the user's row kind is the one that fits.
    pg::Answers answers(pg::Expect::user_rows(), batch.statements + (as_logged_in ? 0 : 1));
    try {
        const auto rows = pg::read_own_answer(raw(), answers);
        answers.finish(raw());
        if (batch.fields == 0 ? rows != nullptr
                              : !rows || PQntuples(rows.get()) != 1 || PQnfields(rows.get()) != batch.fields)
            return false;
        if (verify && !kept_verified(rows.get(), batch.fields - 1)) return false;
    } catch (const DbError&) {
        return false;
    }
    return PQtransactionStatus(raw()) == PQTRANS_IDLE && settings_as_opened();
}

bool PgSession::kept_verified(const PGresult* rows, int column) {
    if (!rows || PQntuples(rows) != 1 || PQnfields(rows) != column + 1 || PQgetisnull(rows, 0, column))
        return false;
    if (pg::text_or(rows, 0, column) != "0") {
        // Seldom: the user prepared statements of their own. They go with
        // ours, which are prepared again as they are needed.
        if (!run_own("DEALLOCATE ALL", "DEALLOCATE ALL")) return false;
        m_prepared.clear();
        m_prepared_by_key.clear();
    }
    m_verify_due = false;
    m_user_prepared = false;
    return true;
}

bool PgSession::verify_kept() {
    if (!m_verify_due && !m_user_prepared) return true;
    if (PQtransactionStatus(raw()) != PQTRANS_IDLE || !PQsendQuery(raw(), kUsersPreparedSql.c_str())) return false;
    pg::Answers answers(pg::Expect::rows());
    try {
        const auto counted = pg::read_own_answer(raw(), answers);
        answers.finish(raw());
        return kept_verified(counted.get(), 0);
    } catch (const DbError&) {
        return false;
    }
}

std::string PgSession::prepared_name(const std::string& sql, const pg::Params& params) {
    // Once a user's text has run, nothing kept on the session is sure to be
    // ours until the reset: the user's text itself and everything after it run unnamed.
    if (user_statement_ran) return {};
    if (m_verify_due && !verify_kept()) return {};
    const std::string key = params.key(sql);
    if (auto found = m_prepared_by_key.find(key); found != m_prepared_by_key.end()) {
        m_prepared.splice(m_prepared.begin(), m_prepared, found->second);
        return found->second->name;
    }
    // Closing or preparing inside a transaction block would end the block on
    // a failure of its own: such statements run unnamed.
    if (PQtransactionStatus(raw()) != PQTRANS_IDLE) return {};
    if (m_prepared.size() >= kStatementCacheSize) {
        close_statement(m_prepared.back().name);
        m_prepared_by_key.erase(m_prepared.back().key);
        m_prepared.pop_back();
    }
    std::string name = "quenfeldb_" + std::to_string(++m_statement_counter);
    if (!PQsendPrepare(raw(), name.c_str(), sql.c_str(), params.size(), params.types()))
        pg::check(raw(), nullptr);
    pg::Answers answers(pg::Expect::command());
    pg::read_own_answer(raw(), answers);
    if (answers.failure() && sqlstate(answers.failure()) == "42P05") return {};  // a name the user took
    answers.finish(raw());
    m_prepared.push_front({key, std::move(name)});
    m_prepared_by_key.emplace(key, m_prepared.begin());
    return m_prepared.front().name;
}

void PgSession::close_statement(const std::string& name) {
    // The name is ours, letters, an underscore and digits.
    if (!PQsendQueryParams(raw(), ("DEALLOCATE " + name).c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0))
        pg::check(raw(), nullptr);
    pg::Answers answers(pg::Expect::command());
    pg::read_own_answer(raw(), answers);
}

bool PgSession::forget_stale(const std::string& sql, const pg::Params& params, const std::string& name,
                             const PGresult* failure) {
    if (!failed(failure) || PQtransactionStatus(raw()) != PQTRANS_IDLE) return false;
    const auto state = sqlstate(failure);
    if (state == "26000") {
        // Ours was closed behind our back (DEALLOCATE ALL, DISCARD), so are the
        // others; a user's EXECUTE of a missing name says nothing about ours.
        const char* message = PQresultErrorField(failure, PG_DIAG_MESSAGE_PRIMARY);
        if (!message || !contains(message, "\"" + name + "\"")) return false;
        m_prepared.clear();
        m_prepared_by_key.clear();
        return true;
    }
    if (state != "0A000") return false;  // "cached plan must not change result type"
    return forget_statement(sql, params);
}

bool PgSession::forget_statement(const std::string& sql, const pg::Params& params) {
    auto found = m_prepared_by_key.find(params.key(sql));
    if (found == m_prepared_by_key.end()) return false;
    if (PQtransactionStatus(raw()) == PQTRANS_IDLE) close_statement(found->second->name);
    m_prepared.erase(found->second);
    m_prepared_by_key.erase(found);
    return true;
}

pg::Result PgSession::exec(const std::string& sql, const pg::Params& params, pg::Expect expect) {
    const auto values = params.values();
    for (bool first = true;; first = false) {
        const std::string name = prepared_name(sql, params);
        send(name, sql, params, values);
        pg::Answers answers(expect);
        auto rows = pg::read_own_answer(raw(), answers);
        if (first && !name.empty() && !rows && forget_stale(sql, params, name, answers.failure())) continue;
        auto completion = answers.finish(raw());
        // The rows gathered, in place of the completion that single-row mode leaves without them.
        return rows ? std::move(rows) : std::move(completion);
    }
}

PgSession::Streamed PgSession::stream(const std::string& sql, const pg::Params& params,
                                      pg::Expect expect,
                                      const std::function<void(const PGresult*)>& on_row) {
    const auto values = params.values();
    for (bool first = true;; first = false) {
        const std::string name = prepared_name(sql, params);
        send(name, sql, params, values);
        Streamed out;
        pg::Answers answers(expect);
        if (const auto failure = read_streamed(answers, out, on_row)) std::rethrow_exception(failure);
        // A stale statement fails before its first row; once rows came, the failure is the statement's own.
        if (first && !name.empty() && !out.first_row && forget_stale(sql, params, name, answers.failure()))
            continue;
        out.last = answers.finish(raw());
        return out;
    }
}

std::exception_ptr PgSession::read_streamed(pg::Answers& answers, Streamed& out,
                                            const std::function<void(const PGresult*)>& on_row) {
    // Every result is read, also after a failure of on_row, so the session
    // stays usable; that failure is handed back.
    std::exception_ptr failure;
    pg::read_answer(raw(), answers, [&](pg::Result row) {
        if (!failure) {
            try {
                on_row(row.get());
            } catch (const StopReading& stop) {
                throw stop.error;
            } catch (...) {
                failure = std::current_exception();
            }
        }
        if (!out.first_row) out.first_row = std::move(row);
    });
    return failure;
}

void PgSession::send(const std::string& name, const std::string& sql, const pg::Params& params,
                     const std::vector<const char*>& values) {
    const int sent = name.empty() ? PQsendQueryParams(raw(), sql.c_str(), params.size(), params.types(),
                                                      values.empty() ? nullptr : values.data(), nullptr, nullptr, 0)
                                  : PQsendQueryPrepared(raw(), name.c_str(), params.size(),
                                                        values.empty() ? nullptr : values.data(), nullptr, nullptr, 0);
    if (!sent) pg::check(raw(), nullptr);
}

std::pair<PgSession::Streamed, pg::Result> PgSession::stream_then(
    const std::string& sql, const pg::Params& params, pg::Expect expect,
    const std::function<void(const PGresult*)>& on_row, const std::string& next_sql, const pg::Params& next_params,
    pg::Expect next_expect) {
    const std::string name = prepared_name(sql, params);
    const std::string next_name = prepared_name(next_sql, next_params);
    if (PQtransactionStatus(raw()) != PQTRANS_IDLE || !PQenterPipelineMode(raw())) {
        auto streamed = stream(sql, params, expect, on_row);
        return {std::move(streamed), exec(next_sql, next_params, next_expect)};
    }
    // Each in a sync of its own, as when it runs alone.
    const auto values = params.values();
    const auto next_values = next_params.values();
    send(name, sql, params, values);
    if (!PQsetSingleRowMode(raw()) || !PQpipelineSync(raw())) pg::check(raw(), nullptr);
    send(next_name, next_sql, next_params, next_values);
    if (!PQpipelineSync(raw())) pg::check(raw(), nullptr);
    const auto read_sync = [this] {
        pg::Answers synced(pg::Expect::command());
        pg::read_answer(raw(), synced, [](pg::Result) { throw DbError::database(kMisfitAnswer); });
        if (!synced.synced()) throw DbError::database(kMisfitAnswer);
    };

    Streamed out;
    pg::Answers answers(expect);
    std::exception_ptr failure = read_streamed(answers, out, on_row);
    out.answered = std::chrono::steady_clock::now();
    // Settled before the second's answer comes in, which libpq's error text
    // would then tell of; a failure waits to be told stale or not.
    if (!failure && !answers.failure()) {
        try {
            out.last = answers.finish(raw());
        } catch (const DbError&) {
            failure = std::current_exception();
        }
    }
    read_sync();
    pg::Answers next_answers(next_expect);
    auto next_rows = pg::read_own_answer(raw(), next_answers);
    read_sync();
    if (!PQexitPipelineMode(raw())) throw DbError::database(kMisfitAnswer);

    if (failure) std::rethrow_exception(failure);
    // A kept statement closed behind the driver's back runs again alone, as
    // stream() and exec() run it.
    if (answers.failure()) {
        if (!name.empty() && !out.first_row && forget_stale(sql, params, name, answers.failure()))
            out = stream(sql, params, expect, on_row);
        else
            answers.finish(raw());
    }
    if (!next_name.empty() && !next_rows &&
        forget_stale(next_sql, next_params, next_name, next_answers.failure()))
        return {std::move(out), exec(next_sql, next_params, next_expect)};
    auto completion = next_answers.finish(raw());
    return {std::move(out), next_rows ? std::move(next_rows) : std::move(completion)};
}

PgSession::Streamed PgSession::stream_user_text(const std::string& sql, pg::Expect expect,
                                                const std::function<void(const PGresult*)>& on_row) {
    // A COPY cannot run in a pipeline; it is the first word of its text.
    if (first_word(upper_after_leading_comments(sql)) == "COPY" || PQtransactionStatus(raw()) != PQTRANS_IDLE ||
        !PQenterPipelineMode(raw())) {
        auto out = stream(sql, {}, expect, on_row);
        if (out.last && names_command(out.last.get(), "PREPARE")) m_user_prepared = true;
        return out;
    }
    // The text in a sync of its own, as when it runs alone: its failure
    // skips nothing of the reset, and it is committed before the reset runs.
    if (!PQsendQueryParams(raw(), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) ||
        !PQsetSingleRowMode(raw()) || !PQpipelineSync(raw()))
        pg::check(raw(), nullptr);
    for (const char* statement : kAtOnce)
        if (!PQsendQueryParams(raw(), statement, 0, nullptr, nullptr, nullptr, nullptr, 0)) pg::check(raw(), nullptr);
    if (!PQpipelineSync(raw())) pg::check(raw(), nullptr);

    Streamed out;
    pg::Answers answers(expect);
    std::exception_ptr failure = read_streamed(answers, out, on_row);
    out.answered = std::chrono::steady_clock::now();
    // The text's outcome is settled before the answers behind it come in:
    // libpq's error text then tells of those.
    try {
        out.last = answers.finish(raw());
        if (names_command(out.last.get(), "PREPARE")) m_user_prepared = true;
    } catch (const DbError&) {
        if (!failure) failure = std::current_exception();
    }
    pg::Answers synced(pg::Expect::command());
    pg::read_answer(raw(), synced, [](pg::Result) { throw DbError::database(kMisfitAnswer); });
    if (!synced.synced()) throw DbError::database(kMisfitAnswer);
    // The text ran, whatever becomes of what went behind it: an answer that
    // does not come back leaves the session to the pool, which closes it.
    try {
        if (read_at_once()) m_reset_due = true;
    } catch (const DbError&) {
    }
    if (failure) std::rethrow_exception(failure);
    return out;
}

bool PgSession::read_at_once() {
    bool done = true;
    bool synced = false;
    // One answer a statement, then the sync; after a failure libpq answers
    // the rest as skipped, and the sync may come sooner than counted.
    for (int i = 0; i <= kAtOnceStatements && !synced; ++i) {
        pg::Answers answers(i == 0 ? pg::Expect::rows() : pg::Expect::command());
        pg::read_own_answer(raw(), answers);
        synced = answers.synced();
        if (i == kAtOnceStatements || synced) {
            done = done && i == kAtOnceStatements && !answers.failure();
            continue;
        }
        try {
            answers.finish(raw());
        } catch (const DbError&) {
            done = false;
        }
    }
    if (!synced || !PQexitPipelineMode(raw())) return false;
    // In a transaction the text left open, the listens come back with its rollback.
    return done && PQtransactionStatus(raw()) == PQTRANS_IDLE;
}

PostgresDriver PostgresDriver::connect(const ConnectionConfig& config, PoolSettings settings) {
    (void)kConnectionEnvironmentCleared;
    auto connection = std::make_shared<const pg::ConnectionSettings>(pg::connection_settings(config));
    SessionPool::Hooks hooks;
    const auto dialect = config.driver == DriverType::CockroachDb ? pg::Dialect::Cockroach : pg::Dialect::Postgres;
    hooks.open_within = [connection, dialect](std::chrono::milliseconds left) {
        return pg::open_session(*connection, left, dialect);
    };
    hooks.is_healthy = pg::session_is_healthy;
    hooks.is_alive = pg::session_is_alive;
    hooks.reset = pg::session_reset;
    auto pool = SessionPool::create(std::move(hooks), std::move(settings));
    pool->acquire();  // the first connection goes back at once and stays idle
    return PostgresDriver(std::move(pool), dialect == pg::Dialect::Cockroach);
}

std::size_t PostgresDriver::open_connections() const { return m_pool->size(); }

}  // namespace qdb
