// Putting a session back as it was opened: the pool's hooks, and the
// reset that undoes what a user's text or the database's own code left.
#include <iterator>
#include <string_view>

#include "db/postgres/postgres_session.hpp"

namespace qdb {

namespace pg {

// Nothing is due on an idle session: whatever a call left was undone when
// it came back, or the session was closed.
bool session_is_healthy(PgSession& session) {
    return PQstatus(session.raw()) == CONNECTION_OK && answers_empty_query(session);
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
    // What a call left that its own round trip did not undo goes now,
    // before the session idles where another client can meet it.
    if (rolled_back || session.restore_due() || !session.settings_as_opened() || !session.authorization_as_opened())
        return session.back_to_log_in();
    return true;
}

}  // namespace pg

namespace {

// The parameters the driver relies on that the server reports on each
// change; the others it relies on (extra_float_digits, bytea_output, search
// path) no statement of its own changes.
constexpr const char* kReportedSettings[] = {"client_encoding", "DateStyle", "IntervalStyle",
                                             "TimeZone", "standard_conforming_strings"};

// DISCARD ALL's statements, less DEALLOCATE ALL and DISCARD PLANS, which
// would drop the driver's statements with the user's: the user's are
// counted, and when there are any, all go (kept_verified). DISCARD ALL
// itself cannot run in a batch or a pipeline, which are transaction blocks.
// RESET ALL leaves the role and the authorization, which go first (the
// authorization's DEFAULT puts back the role with it): the rest runs as the
// log-in's role, whatever role the database's code took. The
// statements prepared by SQL are the user's (only the protocol makes the
// driver's); counted from the function, which costs the server less than the
// view. Qualified names: a user's search path may still stand.
constexpr const char* kRestore[] = {
    "SET SESSION AUTHORIZATION DEFAULT",
    "RESET ALL",
    "SELECT pg_catalog.pg_advisory_unlock_all(), "
    "pg_catalog.count(*) FILTER (WHERE from_sql) FROM pg_catalog.pg_prepared_statement()",
    "CLOSE ALL",
    "DISCARD TEMP",
    "DISCARD SEQUENCES",
    "UNLISTEN *",
};
constexpr int kRestoreStatements = static_cast<int>(std::size(kRestore));
constexpr int kCountStatement = 2;
constexpr int kCountColumn = 1;  // of that statement's one row

// A role the server refuses EXECUTE on one of those functions (revoked from
// PUBLIC) gets this instead; none of its parts asks a privilege.
constexpr const char* kDiscardAll = "DISCARD ALL";
constexpr std::string_view kInsufficientPrivilege = "42501";

// The same as one simple query, for a session that is not in a pipeline;
// the row first, as the answer of a batch may have it.
const std::string kRestoreBatch = [] {
    std::string sql = std::string(kRestore[kCountStatement]) + "; ";
    for (const char* statement : kRestore)
        if (statement != kRestore[kCountStatement]) sql += std::string(statement) + "; ";
    return sql;
}();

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
    if (!m_authorization) return !authorization;  // a server that does not report it
    return authorization && *m_authorization == authorization;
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

bool PgSession::back_to_log_in() {
    if (m_discard_all) {
        // Every statement prepared on the session goes, ours with the user's.
        m_prepared.clear();
        m_prepared_by_key.clear();
        return run_own(kDiscardAll, kDiscardAll) && restored();
    }
    // DISCARD ALL but for the driver's own statements, in one round trip:
    // role and authorization, every setting, cursors, listens, temporary
    // objects, sequence state and locks all go. The driver's statements stay
    // prepared (their plans are the costly part of a page), and can be told
    // from any a user made: only the protocol makes them, never SQL. The
    // settings come back to the values of the log-in, which are the driver's
    // own (its start-up packet sets them), not the server's defaults.
    if (!PQsendQuery(raw(), kRestoreBatch.c_str())) return false;
    // A row statement among commands: the user's row kind is the one that fits.
    pg::Answers answers(pg::Expect::user_rows(), kRestoreStatements);
    try {
        const auto rows = pg::read_own_answer(raw(), answers);
        if (refused(answers.failure())) return back_to_log_in();
        answers.finish(raw());
        if (!kept_verified(rows.get())) return false;
    } catch (const DbError&) {
        return false;
    }
    return restored();
}

bool PgSession::refused(const PGresult* failure) {
    if (!failure || pg::sqlstate(failure) != kInsufficientPrivilege) return false;
    m_discard_all = true;
    return true;
}

bool PgSession::restored() {
    if (PQtransactionStatus(raw()) != PQTRANS_IDLE || !settings_as_opened() || !authorization_as_opened())
        return false;
    m_restore_due = false;
    return true;
}

void PgSession::send_restore() {
    for (const char* statement : kRestore)
        if (!PQsendQueryParams(raw(), statement, 0, nullptr, nullptr, nullptr, nullptr, 0)) pg::check(raw(), nullptr);
    if (!PQpipelineSync(raw())) pg::check(raw(), nullptr);
}

bool PgSession::read_restore() {
    bool done = true;
    bool synced = false;
    bool refusal = false;
    pg::Result counted;
    // One answer a statement, then the sync; after a failure libpq answers
    // the rest as skipped, and the sync may come sooner than counted.
    for (int i = 0; i <= kRestoreStatements && !synced; ++i) {
        pg::Answers answers(i == kCountStatement ? pg::Expect::rows() : pg::Expect::command());
        auto rows = pg::read_own_answer(raw(), answers);
        synced = answers.synced();
        refusal = refusal || refused(answers.failure());
        if (i == kRestoreStatements || synced) {
            done = done && i == kRestoreStatements && !answers.failure();
            continue;
        }
        try {
            auto completion = answers.finish(raw());
            // The row gathered, or in the completion when it came whole.
            if (i == kCountStatement) counted = rows ? std::move(rows) : std::move(completion);
        } catch (const DbError&) {
            done = false;
        }
    }
    if (!synced || !PQexitPipelineMode(raw())) return false;
    if (refusal) return back_to_log_in();
    // In a transaction the user's text left open, all of it comes back with its rollback.
    return done && kept_verified(counted.get()) && restored();
}

bool PgSession::kept_verified(const PGresult* rows) {
    constexpr int column = kCountColumn;
    if (!rows || PQntuples(rows) != 1 || PQnfields(rows) != column + 1 || PQgetisnull(rows, 0, column))
        return false;
    if (pg::text_or(rows, 0, column) != "0") {
        // Seldom: the user prepared statements of their own. They go with
        // ours, which are prepared again as they are needed.
        m_users_statements_found = true;
        if (!run_own("DEALLOCATE ALL", "DEALLOCATE ALL")) return false;
        m_prepared.clear();
        m_prepared_by_key.clear();
    }
    return true;
}

}  // namespace qdb
