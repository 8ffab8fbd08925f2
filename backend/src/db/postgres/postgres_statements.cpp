// The session's statements: those the driver keeps prepared, the
// pipelines that send several in one round trip, and a user's text.
#include <chrono>
#include <exception>

#include "db/postgres/postgres_session.hpp"
#include "db/sql_helpers.hpp"

namespace qdb {

std::string PgSession::prepared_name(const std::string& sql, const pg::Params& params) {
    // Once a user's text or the database's code has run, nothing kept on the
    // session is sure to be ours until the restore: everything after runs unnamed.
    if (m_restore_due || m_discard_all) return {};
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
    if (answers.failure() && pg::sqlstate(answers.failure()) == "42P05") return {};  // a name the user took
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
    if (!pg::failed(failure) || PQtransactionStatus(raw()) != PQTRANS_IDLE) return false;
    const auto state = pg::sqlstate(failure);
    if (state == "26000") {
        // Ours was closed behind our back (DEALLOCATE ALL, DISCARD), so are the
        // others; a user's EXECUTE of a missing name says nothing about ours.
        const char* message = PQresultErrorField(failure, PG_DIAG_MESSAGE_PRIMARY);
        if (!message || !pg::contains(message, "\"" + name + "\"")) return false;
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

pg::Result PgSession::exec_restoring(const std::string& sql, const pg::Params& params, pg::Expect expect) {
    if (m_dialect == pg::Dialect::Cockroach) return exec(sql, params, expect);
    if (m_discard_all) {
        mark_restore_due();
        auto result = exec(sql, params, expect);
        if (PQtransactionStatus(raw()) == PQTRANS_IDLE) back_to_log_in();
        return result;
    }
    const std::string name = prepared_name(sql, params);
    if (PQtransactionStatus(raw()) != PQTRANS_IDLE || !PQenterPipelineMode(raw())) {
        // Inside the caller's transaction block: the pool's reset restores.
        auto result = exec(sql, params, expect);
        mark_restore_due();
        return result;
    }
    mark_restore_due();
    const auto values = params.values();
    send(name, sql, params, values);
    if (!PQpipelineSync(raw())) pg::check(raw(), nullptr);
    send_restore();
    pg::Answers answers(expect);
    auto rows = pg::read_own_answer(raw(), answers);
    // Settled before the answers behind it come in, which libpq's error text would then tell of.
    std::exception_ptr failure;
    pg::Result completion;
    if (!answers.failure()) {
        try {
            completion = answers.finish(raw());
        } catch (const DbError&) {
            failure = std::current_exception();
        }
    }
    // The statement's own failure is the one told, before any of what came behind it.
    std::exception_ptr behind;
    try {
        pg::read_sync(raw());
        read_restore_behind();
    } catch (const DbError&) {
        behind = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    if (answers.failure()) {
        // A kept statement closed behind the driver's back runs again alone,
        // as exec() runs it, and restores behind it again.
        if (!behind && !name.empty() && !rows && !m_restore_due && forget_stale(sql, params, name, answers.failure()))
            return exec_restoring(sql, params, expect);
        answers.finish(raw());
    }
    if (behind) std::rethrow_exception(behind);
    return rows ? std::move(rows) : std::move(completion);
}

std::pair<PgSession::Streamed, pg::Result> PgSession::page_then_columns(
    const std::string& sql, const pg::Params& params, const std::function<void(const PGresult*)>& on_row,
    const std::string& columns_sql, const pg::Params& columns_params) {
    if (m_discard_all && m_dialect != pg::Dialect::Cockroach) {
        // The list after the restore, which is a round trip of its own here.
        mark_restore_due();
        auto streamed = stream(sql, params, pg::Expect::rows(), on_row);
        back_to_log_in();
        return {std::move(streamed), exec(columns_sql, columns_params, pg::Expect::rows())};
    }
    const std::string name = prepared_name(sql, params);
    const std::string columns_name = prepared_name(columns_sql, columns_params);
    if (PQtransactionStatus(raw()) != PQTRANS_IDLE || !PQenterPipelineMode(raw())) {
        auto streamed = stream(sql, params, pg::Expect::rows(), on_row);
        return {std::move(streamed), exec(columns_sql, columns_params, pg::Expect::rows())};
    }
    const bool restoring = m_dialect != pg::Dialect::Cockroach;
    // Each in a sync of its own, as when it runs alone; the page first, so
    // that its rows come one at a time.
    const auto values = params.values();
    const auto columns_values = columns_params.values();
    send(name, sql, params, values);
    if (!PQsetSingleRowMode(raw()) || !PQpipelineSync(raw())) pg::check(raw(), nullptr);
    send(columns_name, columns_sql, columns_params, columns_values);
    if (!PQpipelineSync(raw())) pg::check(raw(), nullptr);
    if (restoring) {
        send_restore();
        mark_restore_due();
    }

    Streamed out;
    pg::Answers answers(pg::Expect::rows());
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
    pg::read_sync(raw());
    pg::Answers columns_answers(pg::Expect::rows());
    auto columns = pg::read_own_answer(raw(), columns_answers);
    if (restoring) {
        pg::read_sync(raw());
        m_users_statements_found = false;
        read_restore_behind();
    } else {
        pg::read_sync(raw());
        if (!PQexitPipelineMode(raw())) throw DbError::database(pg::kMisfitAnswer);
    }

    if (failure) std::rethrow_exception(failure);
    // A kept statement closed behind the driver's back runs again alone, as
    // stream() and exec() run it.
    if (answers.failure()) {
        if (!name.empty() && !out.first_row && !m_restore_due && forget_stale(sql, params, name, answers.failure())) {
            out = stream(sql, params, pg::Expect::rows(), on_row);
            if (restoring && !back_to_log_in()) mark_restore_due();
        } else {
            answers.finish(raw());
        }
    }
    // The page's code may have put a statement of its own under the column
    // list's name, or a setting the list failed under (a statement
    // time-out): what answered then is asked again, of the restored session.
    const bool stale = !columns_name.empty() && !columns &&
                       forget_stale(columns_sql, columns_params, columns_name, columns_answers.failure());
    if (m_users_statements_found || m_restore_due || m_discard_all || stale ||
        (restoring && columns_answers.failure()))
        return {std::move(out), exec(columns_sql, columns_params, pg::Expect::rows())};
    auto completion = columns_answers.finish(raw());
    return {std::move(out), columns ? std::move(columns) : std::move(completion)};
}

void PgSession::read_restore_behind() {
    try {
        read_restore();
    } catch (const DbError&) {
    }
}

PgSession::Streamed PgSession::stream_user_text(const std::string& sql, pg::Expect expect,
                                                const std::function<void(const PGresult*)>& on_row) {
    mark_restore_due();
    m_type_names.clear();  // a user may rename a type
    // A COPY cannot run in a pipeline; it is the first word of its text.
    if (m_discard_all) {
        auto out = stream(sql, {}, expect, on_row);  // the restore is due already
        // A transaction the text left open is the pool's reset's to end.
        if (PQtransactionStatus(raw()) == PQTRANS_IDLE) back_to_log_in();
        return out;
    }
    if (first_word(upper_after_leading_comments(sql)) == "COPY" || PQtransactionStatus(raw()) != PQTRANS_IDLE ||
        !PQenterPipelineMode(raw()))
        return stream(sql, {}, expect, on_row);
    // The text in a sync of its own, as when it runs alone: its failure
    // skips nothing of the restore, and it is committed before the restore runs.
    if (!PQsendQueryParams(raw(), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) ||
        !PQsetSingleRowMode(raw()) || !PQpipelineSync(raw()))
        pg::check(raw(), nullptr);
    send_restore();

    Streamed out;
    pg::Answers answers(expect);
    std::exception_ptr failure = read_streamed(answers, out, on_row);
    out.answered = std::chrono::steady_clock::now();
    // The text's outcome is settled before the answers behind it come in:
    // libpq's error text then tells of those.
    try {
        out.last = answers.finish(raw());
    } catch (const DbError&) {
        if (!failure) failure = std::current_exception();
    }
    pg::read_sync(raw());
    read_restore_behind();
    if (failure) std::rethrow_exception(failure);
    return out;
}

}  // namespace qdb
