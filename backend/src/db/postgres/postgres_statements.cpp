// The session's statements: those the driver keeps prepared, the
// pipelines that send several in one round trip, and a user's text.
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "db/postgres/postgres_session.hpp"
#include "db/sql_helpers.hpp"

namespace qdb {

namespace {

// A write to the table runs none of the database's code: a plain table
// without triggers (foreign keys' included), rules, row security, check
// constraints, children or a parent's partition bounds; columns of the
// server's own types (made by initdb, their OIDs below 16384) or of enums
// whose input and comparisons are the server's own (no operator class or
// "=" of the enum's own, which would take the place of the server's), without
// defaults, identity or generation; no index on an expression, with a
// predicate, for exclusion or by an operator class of another's. Anything
// else may run code. The second column: whether each statement of the
// transaction reads the catalogue as committed when it starts. The names
// are written in as literals ($1 schema, $2 table), one statement a table:
// the server plans it once, where bound names would have it planned anew
// at every run.
constexpr std::string_view kCodeFreeSql = R"sql(
SELECT c.relkind OPERATOR(pg_catalog.=) 'r' AND NOT c.relhastriggers AND NOT c.relhasrules
   AND NOT c.relrowsecurity AND NOT c.relhassubclass AND NOT c.relispartition
   AND c.relchecks OPERATOR(pg_catalog.=) 0
   AND (SELECT pg_catalog.count(*) FROM pg_catalog.pg_attribute a
        WHERE a.attrelid OPERATOR(pg_catalog.=) c.oid AND a.attnum OPERATOR(pg_catalog.>) 0 AND NOT a.attisdropped
          AND ((a.atttypid OPERATOR(pg_catalog.>=) 16384::pg_catalog.oid
                AND NOT COALESCE((SELECT t.typtype OPERATOR(pg_catalog.=) 'e'
                                      AND NOT EXISTS (SELECT FROM pg_catalog.pg_opclass o
                                                      WHERE o.opcintype OPERATOR(pg_catalog.=) t.oid)
                                      AND NOT EXISTS (SELECT FROM pg_catalog.pg_operator p
                                                      WHERE p.oprname OPERATOR(pg_catalog.=) '='
                                                        AND p.oprleft OPERATOR(pg_catalog.=) t.oid)
                                  FROM pg_catalog.pg_type t WHERE t.oid OPERATOR(pg_catalog.=) a.atttypid), false))
               OR a.atthasdef
               OR a.attidentity OPERATOR(pg_catalog.<>) '' OR a.attgenerated OPERATOR(pg_catalog.<>) ''))
       OPERATOR(pg_catalog.=) 0
   AND (SELECT pg_catalog.count(*) FROM pg_catalog.pg_index i
        WHERE i.indrelid OPERATOR(pg_catalog.=) c.oid
          AND (i.indexprs IS NOT NULL OR i.indpred IS NOT NULL OR i.indisexclusion
               OR 16384::pg_catalog.oid OPERATOR(pg_catalog.<=) ANY (i.indclass::pg_catalog.oid[])))
       OPERATOR(pg_catalog.=) 0,
       pg_catalog.current_setting('transaction_isolation') OPERATOR(pg_catalog.=) 'read committed'
FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace
WHERE n.nspname OPERATOR(pg_catalog.=) $1 AND c.relname OPERATOR(pg_catalog.=) $2)sql";

// A page of the table (SELECT *, no filter) runs none of the database's
// code: a plain table without row security or children, each column of the
// server's own types or of a base type or enum whose output function is
// built in or in C (internal 12, c 13: only a superuser installs those). The
// second column as in kCodeFreeSql.
constexpr std::string_view kReadFreeSql = R"sql(
SELECT c.relkind OPERATOR(pg_catalog.=) 'r' AND NOT c.relrowsecurity AND NOT c.relhassubclass
   AND (SELECT pg_catalog.count(*) FROM pg_catalog.pg_attribute a
        JOIN pg_catalog.pg_type t ON t.oid OPERATOR(pg_catalog.=) a.atttypid
        JOIN pg_catalog.pg_proc p ON p.oid OPERATOR(pg_catalog.=) t.typoutput
        WHERE a.attrelid OPERATOR(pg_catalog.=) c.oid AND a.attnum OPERATOR(pg_catalog.>) 0 AND NOT a.attisdropped
          AND a.atttypid OPERATOR(pg_catalog.>=) 16384::pg_catalog.oid
          AND NOT (t.typtype OPERATOR(pg_catalog.=) ANY ('{b,e}'::pg_catalog."char"[])
                   AND t.typelem OPERATOR(pg_catalog.=) 0::pg_catalog.oid
                   AND p.prolang OPERATOR(pg_catalog.=) ANY ('{12,13}'::pg_catalog.oid[])))
       OPERATOR(pg_catalog.=) 0,
       pg_catalog.current_setting('transaction_isolation') OPERATOR(pg_catalog.=) 'read committed'
FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid OPERATOR(pg_catalog.=) c.relnamespace
WHERE n.nspname OPERATOR(pg_catalog.=) $1 AND c.relname OPERATOR(pg_catalog.=) $2)sql";

// A name as a literal of its own, whatever standard_conforming_strings says:
// in E'' only a backslash and a quote need doubling (the session's encoding
// is UTF-8, whose characters hold neither byte).
std::string escaped_literal(std::string_view text) {
    std::string out = "E'";
    for (const char c : text) {
        if (c == '\\' || c == '\'') out += c;
        out += c;
    }
    return out + "'";
}

// A statement's own answer, settled before what follows it comes in, which
// libpq's error text would then tell of: its rows, its completion, and the
// completion's own failure.
struct Settled {
    pg::Result rows;
    pg::Result completion;
    std::exception_ptr failure;
};

Settled read_settled(PGconn* conn, pg::Answers& answers) {
    Settled out;
    out.rows = pg::read_own_answer(conn, answers);
    if (!answers.failure()) {
        try {
            out.completion = answers.finish(conn);
        } catch (const DbError&) {
            out.failure = std::current_exception();
        }
    }
    return out;
}

}  // namespace

namespace pg {

namespace {

// The later place first: a name may itself hold "$1".
std::string with_names(std::string_view sql_template, std::string_view schema, std::string_view table) {
    std::string sql(sql_template);
    sql.replace(sql.find("$2"), 2, escaped_literal(table));
    sql.replace(sql.find("$1"), 2, escaped_literal(schema));
    return sql;
}

}  // namespace

std::string read_free(std::string_view schema, std::string_view table) {
    return with_names(kReadFreeSql, schema, table);
}

CodeFree code_free(std::string_view target, std::string_view schema, std::string_view table) {
    // The lock a write takes: what would add code to the table (a trigger,
    // an index, a rule, a policy, a constraint) waits for the write's end.
    return {"LOCK TABLE ONLY " + std::string(target) + " IN ROW EXCLUSIVE MODE",
            with_names(kCodeFreeSql, schema, table)};
}

}  // namespace pg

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
    out.handling = answers.handling();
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

pg::Result PgSession::exec_restoring(const std::string& sql, const pg::Params& params, pg::Expect expect,
                                     const pg::CodeFree* unchanged) {
    if (m_dialect == pg::Dialect::Cockroach) return exec(sql, params, expect);
    // The proof is the driver's kept statement: it runs before any code of the call's.
    if (unchanged && !m_discard_all && !m_restore_due && !m_runs_code.contains(unchanged->lock_sql)) {
        auto result = m_snapshot_per_transaction ? exec_proven(sql, params, expect, *unchanged)
                                                 : exec_checked(sql, params, expect, *unchanged);
        if (result) return std::move(*result);
    }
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
    auto [rows, completion, failure] = read_settled(raw(), answers);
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

std::optional<pg::Result> PgSession::exec_proven(const std::string& sql, const pg::Params& params,
                                                 pg::Expect expect, const pg::CodeFree& unchanged) {
    const pg::Params none;
    const std::string lock_name = prepared_name(unchanged.lock_sql, none);
    const std::string check_name = prepared_name(unchanged.check_sql, none);
    const std::string name = prepared_name(sql, params);
    if (PQtransactionStatus(raw()) != PQTRANS_IDLE || !PQenterPipelineMode(raw())) return std::nullopt;
    // One transaction block (a lock lasts no longer outside one), the lock
    // first: the catalogue's answer holds until the statement has run.
    const auto values = params.values();
    send({}, "BEGIN", none, {});
    send(lock_name, unchanged.lock_sql, none, {});
    send(check_name, unchanged.check_sql, none, {});
    send(name, sql, params, values);
    send({}, "COMMIT", none, {});
    if (!PQpipelineSync(raw())) pg::check(raw(), nullptr);
    pg::Answers begun(pg::Expect::command("BEGIN"));
    pg::read_own_answer(raw(), begun);
    pg::Answers locked(pg::Expect::command());
    pg::read_own_answer(raw(), locked);
    pg::Answers checked(pg::Expect::rows());
    auto verdict = pg::read_own_answer(raw(), checked);
    pg::Answers answers(expect);
    auto [rows, completion, failure] = read_settled(raw(), answers);
    pg::Answers committed(pg::Expect::command("COMMIT"));
    // What comes after the statement's answer is told after its own failure.
    std::exception_ptr behind;
    try {
        pg::read_own_answer(raw(), committed);
        pg::read_sync(raw());
        if (!PQexitPipelineMode(raw())) throw DbError::database(pg::kMisfitAnswer);
    } catch (const DbError&) {
        behind = std::current_exception();
    }
    if (behind) {
        if (failure) std::rethrow_exception(failure);
        if (!begun.failure() && !locked.failure() && !checked.failure() && answers.failure()) answers.finish(raw());
        std::rethrow_exception(behind);
    }
    // A failure in the block leaves it to be rolled back.
    if (PQtransactionStatus(raw()) != PQTRANS_IDLE && !run_own("ROLLBACK", "ROLLBACK"))
        throw DbError::database(pg::kMisfitAnswer);
    if (begun.failure() || locked.failure() || checked.failure()) {
        // Nothing ran: a kept statement closed behind the driver's back, or
        // a lock the role may not take (a grant of columns alone).
        if (!lock_name.empty()) forget_stale(unchanged.lock_sql, none, lock_name, locked.failure());
        if (!check_name.empty()) forget_stale(unchanged.check_sql, none, check_name, checked.failure());
        return std::nullopt;
    }
    begun.finish(raw());
    locked.finish(raw());
    auto check_completion = checked.finish(raw());
    if (!verdict) verdict = std::move(check_completion);
    const bool proven = verdict && PQntuples(verdict.get()) == 1 && PQnfields(verdict.get()) == 2 &&
                        pg::text_or(verdict.get(), 0, 0) == "t";
    if (!proven) {
        mark_restore_due();
        back_to_log_in();  // where it fails, the pool closes the session
        remember_runs_code(unchanged.lock_sql);
    }
    if (failure) std::rethrow_exception(failure);
    if (answers.failure()) {
        // A kept statement closed behind the driver's back failed before it ran.
        if (!name.empty() && !rows && !m_restore_due && forget_stale(sql, params, name, answers.failure()))
            return std::nullopt;
        answers.finish(raw());
    }
    // The write is made once its commit is.
    committed.finish(raw());
    return rows ? std::move(rows) : std::move(completion);
}

void PgSession::remember_runs_code(const std::string& key) {
    if (m_runs_code.size() >= kStatementCacheSize) m_runs_code.clear();
    m_runs_code.insert(key);
}

bool PgSession::settle_check(const pg::Result& verdict, bool answered, bool statement_failed,
                             const std::string& key) {
    answered = answered && verdict && PQntuples(verdict.get()) == 1 && PQnfields(verdict.get()) == 2;
    if (answered && !statement_failed && pg::text_or(verdict.get(), 0, 0) == "t" &&
        pg::text_or(verdict.get(), 0, 1) == "t")
        return true;
    mark_restore_due();
    back_to_log_in();  // where it fails, the pool closes the session
    if (answered && !statement_failed && pg::text_or(verdict.get(), 0, 1) == "f") {
        // The transaction's one snapshot may predate the statement's lock:
        // this session's writes take the lock before the check.
        m_snapshot_per_transaction = true;
    } else if (!statement_failed) {
        remember_runs_code(key);
    }
    return false;
}

std::optional<pg::Result> PgSession::exec_checked(const std::string& sql, const pg::Params& params,
                                                  pg::Expect expect, const pg::CodeFree& unchanged) {
    const std::string name = prepared_name(sql, params);
    const pg::Params none;
    const std::string check_name = prepared_name(unchanged.check_sql, none);
    if (PQtransactionStatus(raw()) != PQTRANS_IDLE || !PQenterPipelineMode(raw())) return std::nullopt;
    // One implicit transaction, the write first: the check runs under the
    // write's lock, which what would add code to the table waits for, and
    // reads the catalogue as committed when it starts, so sees all the code
    // the write may have run.
    const auto values = params.values();
    send(name, sql, params, values);
    send(check_name, unchanged.check_sql, none, {});
    if (!PQpipelineSync(raw())) pg::check(raw(), nullptr);
    pg::Answers answers(expect);
    auto [rows, completion, failure] = read_settled(raw(), answers);
    pg::Answers checked(pg::Expect::rows());
    pg::Answers committed(pg::Expect::command());
    pg::Result verdict;
    std::exception_ptr behind;
    try {
        verdict = pg::read_own_answer(raw(), checked);
        // The commit's failure comes before the sync.
        pg::read_answer(raw(), committed, [](pg::Result) { throw DbError::database(pg::kMisfitAnswer); });
        if (committed.failure()) committed.finish(raw());
        if (!committed.synced() || !PQexitPipelineMode(raw())) throw DbError::database(pg::kMisfitAnswer);
    } catch (const DbError&) {
        behind = std::current_exception();
    }
    if (behind) {
        // The session is left mid-answer, or the write undone with its
        // transaction: the pool closes the session either way.
        if (failure) std::rethrow_exception(failure);
        if (answers.failure()) answers.finish(raw());
        std::rethrow_exception(behind);
    }
    // A kept statement closed behind the driver's back failed before it ran.
    if (answers.failure() && !name.empty() && !rows && forget_stale(sql, params, name, answers.failure()))
        return std::nullopt;
    // The row gathered, or in the completion when it came whole. An answer
    // that does not fit proves nothing, and fails the call once restored.
    std::exception_ptr misfit;
    if (!answers.failure() && !checked.failure()) {
        try {
            auto check_completion = checked.finish(raw());
            if (!verdict) verdict = std::move(check_completion);
        } catch (const DbError&) {
            verdict.reset();
            misfit = std::current_exception();
        }
    }
    // A failed write may have run code before it failed; a failed check
    // undid the write, and proved nothing.
    settle_check(verdict, !checked.failure(), answers.failure() != nullptr, unchanged.lock_sql);
    if (!answers.failure() && checked.failure()) {
        // A failure of libpq's own (a row before the check's description,
        // say) is an answer that does not fit: the server may have committed.
        if (pg::sqlstate(checked.failure()).empty()) throw DbError::database(pg::kMisfitAnswer);
        // The server's: the write was undone with the check (whose error
        // libpq's text may have told as the write's), and runs again, the
        // restore behind it.
        if (!check_name.empty()) forget_stale(unchanged.check_sql, none, check_name, checked.failure());
        return std::nullopt;
    }
    if (failure) std::rethrow_exception(failure);
    if (answers.failure()) answers.finish(raw());
    if (misfit) std::rethrow_exception(misfit);
    return rows ? std::move(rows) : std::move(completion);
}

std::pair<PgSession::Streamed, pg::Result> PgSession::page_then_columns(
    const std::string& sql, const pg::Params& params, const std::function<void(const PGresult*)>& on_row,
    const std::string& columns_sql, const pg::Params& columns_params, const std::string* read_check) {
    if (m_discard_all && m_dialect != pg::Dialect::Cockroach) {
        // The list after the restore, which is a round trip of its own here.
        mark_restore_due();
        auto streamed = stream(sql, params, pg::Expect::rows(), on_row);
        back_to_log_in();
        return {std::move(streamed), exec(columns_sql, columns_params, pg::Expect::rows())};
    }
    const std::string name = prepared_name(sql, params);
    const std::string columns_name = prepared_name(columns_sql, columns_params);
    const bool restoring = m_dialect != pg::Dialect::Cockroach;
    // The proof that the page ran no code goes behind it, under its lock, as
    // a write's does (exec_checked); a table found to run code is restored
    // behind at once.
    const bool checking = restoring && read_check && !m_restore_due && !m_snapshot_per_transaction &&
                          !m_runs_code.contains(*read_check);
    const pg::Params none;
    const std::string check_name = checking ? prepared_name(*read_check, none) : std::string();
    if (PQtransactionStatus(raw()) != PQTRANS_IDLE || !PQenterPipelineMode(raw())) {
        auto streamed = stream(sql, params, pg::Expect::rows(), on_row);
        return {std::move(streamed), exec(columns_sql, columns_params, pg::Expect::rows())};
    }
    // Each in a sync of its own, as when it runs alone; the page first, so
    // that its rows come one at a time.
    const auto values = params.values();
    const auto columns_values = columns_params.values();
    send(name, sql, params, values);
    if (!PQsetSingleRowMode(raw())) pg::check(raw(), nullptr);
    if (checking) send(check_name, *read_check, none, {});
    if (!PQpipelineSync(raw())) pg::check(raw(), nullptr);
    send(columns_name, columns_sql, columns_params, columns_values);
    if (!PQpipelineSync(raw())) pg::check(raw(), nullptr);
    if (restoring && !checking) {
        send_restore();
        mark_restore_due();
    }

    Streamed out;
    pg::Answers answers(pg::Expect::rows());
    std::exception_ptr failure = read_streamed(answers, out, on_row);
    out.answered = std::chrono::steady_clock::now();
    // Settled before the second's answer comes in, which libpq's error text
    // would then tell of; a failure waits to be told stale or not.
    bool finish_failed = false;
    if (!failure && !answers.failure()) {
        try {
            out.last = answers.finish(raw());
        } catch (const DbError&) {
            failure = std::current_exception();
            finish_failed = true;
        }
    }
    pg::Answers checked(pg::Expect::rows());
    pg::Result verdict;
    if (checking) verdict = pg::read_own_answer(raw(), checked);
    pg::read_sync(raw());
    pg::Answers columns_answers(pg::Expect::rows());
    auto columns = pg::read_own_answer(raw(), columns_answers);
    m_users_statements_found = false;
    if (restoring && !checking) {
        pg::read_sync(raw());
        read_restore_behind();
    } else {
        pg::read_sync(raw());
        if (!PQexitPipelineMode(raw())) throw DbError::database(pg::kMisfitAnswer);
    }
    if (checking) {
        // The row gathered, or in the completion when it came whole; a page
        // that failed, or a check that did, proves nothing. An answer that
        // does not fit fails the call once restored.
        if (!checked.failure()) {
            try {
                auto check_completion = checked.finish(raw());
                if (!verdict) verdict = std::move(check_completion);
            } catch (const DbError&) {
                verdict.reset();
                if (!failure) failure = std::current_exception();
            }
        }
        settle_check(verdict, !checked.failure(), answers.failure() != nullptr, *read_check);
        // A failure of libpq's own (a row before the check's description,
        // say) is an answer that does not fit.
        if (!answers.failure() && checked.failure() && pg::sqlstate(checked.failure()).empty())
            throw DbError::database(pg::kMisfitAnswer);
        // A check the server failed may be in libpq's error text, which the
        // page's answer told of; the restore has cleared it.
        if (finish_failed && !answers.failure() && checked.failure()) {
            try {
                out.last = answers.finish(raw());
                failure = nullptr;
            } catch (const DbError&) {
                failure = std::current_exception();
            }
        }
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
    // A check that failed is in libpq's error text, which the list's answer would tell of.
    if (m_users_statements_found || m_restore_due || m_discard_all || stale ||
        (restoring && columns_answers.failure()) || (checking && checked.failure()))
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
