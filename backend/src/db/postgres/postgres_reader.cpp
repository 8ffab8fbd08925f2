// The bounded reader of the PostgreSQL driver: every answer of the server
// read one result at a time, each checked against what the statement may
// answer, within bounds of time and memory.
#include <algorithm>
#include <cerrno>

#include <poll.h>

#include "db/postgres/postgres_session.hpp"
#include "db/sql_connect.hpp"

namespace qdb {

namespace {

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

}  // namespace

namespace pg {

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

// Notifications of a LISTEN the user left on the session: nothing reads
// them, and libpq keeps each until asked.
void drop_notifications(PGconn* conn) {
    while (PGnotify* notify = PQnotifies(conn)) PQfreemem(notify);
}

bool is_copy(ExecStatusType status) {
    return status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH;
}

bool names_command(const PGresult* result, std::string_view tag) {
    const std::string_view status = PQcmdStatus(const_cast<PGresult*>(result));
    return status.starts_with(tag) && (status.size() == tag.size() || status[tag.size()] == ' ');
}

std::string_view sqlstate(const PGresult* result) {
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    return state ? state : "";
}

bool failed(const PGresult* result) {
    return !result || PQresultStatus(result) == PGRES_FATAL_ERROR;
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
    // libpq's own failure, as it noted it then: its error text may tell of a later one by now.
    if (const char* noted = result ? PQresultErrorMessage(result) : nullptr; noted && *noted)
        throw DbError::database("error communicating with database: " + trimmed(first_line(noted)));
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
        throw DbError::invalid_input("The server answered \"" + m_no_transaction +
                                     "\": each run here is its own transaction, so this statement did nothing");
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
        // The rows one read from the socket brought are handled back to
        // back: one clock reading before them and one after, not two a row.
        std::optional<std::chrono::steady_clock::time_point> rows_since;
        const auto rows_handled = [&] {
            if (rows_since) answers.add_handling(std::chrono::steady_clock::now() - *rows_since);
        };
        while (!PQisBusy(conn)) {
            PGresult* next = PQgetResult(conn);
            if (!next) {
                rows_handled();
                drop_notifications(conn);
                return true;
            }
            Result result(next);
            sending = false;
            if (PQresultStatus(next) == PGRES_SINGLE_TUPLE) {
                if (!rows_since) rows_since = std::chrono::steady_clock::now();
                answers.row();
                on_row(std::move(result));
                continue;
            }
            if (!answers.take(std::move(result))) {
                rows_handled();
                drop_notifications(conn);
                return true;
            }
        }
        // A correct server is silent while it works, and then answers; one
        // that keeps sending other messages (notifications, parameter
        // reports) all that time is cut off. libpq offers no count of
        // parameter reports, so time is their bound too. A deadline bounds
        // the whole answer already.
        const auto now = std::chrono::steady_clock::now();
        if (rows_since) answers.add_handling(now - *rows_since);
        drop_notifications(conn);
        if (aside.notices != notices_seen) {
            notices_seen = aside.notices;
            sending = false;
        }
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

void read_sync(PGconn* conn) {
    Answers synced(Expect::command());
    read_answer(conn, synced, [](Result) { throw DbError::database(kMisfitAnswer); });
    if (!synced.synced()) throw DbError::database(kMisfitAnswer);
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

}  // namespace pg

}  // namespace qdb
