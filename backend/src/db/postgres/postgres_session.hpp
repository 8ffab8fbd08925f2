#pragma once
// Internal to the PostgreSQL driver: the only header that includes libpq.

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "db/json.hpp"
#include "db/postgres/postgres.hpp"
#include "db/postgres/postgres_names.hpp"

namespace qdb {

namespace pg {

struct ResultDeleter {
    void operator()(PGresult* result) const noexcept { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

struct ConnDeleter {
    void operator()(PGconn* conn) const noexcept { PQfinish(conn); }
};
using ConnHandle = std::unique_ptr<PGconn, ConnDeleter>;

// What a statement answered when the answer is none it can have: a second
// completion, rows where none belong, another command's tag, a COPY.
inline constexpr const char* kMisfitAnswer =
    "error communicating with database: the server's answer does not fit the statement sent";

std::string_view first_line(std::string_view text);
bool contains(std::string_view text, std::string_view part);
std::string trimmed(std::string_view text);
// "UPDATE 1" names UPDATE; "UPDATEX 1" and "SELECT 1" do not.
bool names_command(const PGresult* result, std::string_view tag);
std::string_view sqlstate(const PGresult* result);
bool failed(const PGresult* result);

// Type OIDs the driver names or binds.
inline constexpr Oid kUntypedOid = 0;  // the server infers the type from the context
inline constexpr Oid kBoolOid = 16;
inline constexpr Oid kInt8Oid = 20;
inline constexpr Oid kFloat8Oid = 701;
inline constexpr Oid kJsonbOid = 3802;

// Parameters of one statement, all in text format.
class Params {
public:
    void add(Oid type, std::string text) {
        m_types.push_back(type);
        m_texts.push_back(std::move(text));
        m_null.push_back(false);
    }
    void add_null() {
        m_types.push_back(kUntypedOid);
        m_texts.emplace_back();
        m_null.push_back(true);
    }
    int size() const { return static_cast<int>(m_types.size()); }
    // The statement cache's key: the same text with other declared types is another statement.
    std::string key(const std::string& sql) const {
        std::string out(reinterpret_cast<const char*>(m_types.data()), m_types.size() * sizeof(Oid));
        out += '\0';
        out += sql;
        return out;
    }
    const Oid* types() const { return m_types.empty() ? nullptr : m_types.data(); }
    // Pointers into this object: valid while it lives unchanged.
    std::vector<const char*> values() const {
        std::vector<const char*> out(m_texts.size());
        for (std::size_t i = 0; i < m_texts.size(); ++i)
            out[i] = m_null[i] ? nullptr : m_texts[i].c_str();
        return out;
    }

private:
    std::vector<Oid> m_types;
    std::vector<std::string> m_texts;
    std::vector<bool> m_null;
};

// What proves that a write to one table runs none of the database's code:
// the table locked as the write locks it, then the catalogue's look at it.
struct CodeFree {
    std::string lock_sql;
    std::string check_sql;  // the catalogue's look, the names written in
};
// `target`: the table's quoted, qualified name.
CodeFree code_free(std::string_view target, std::string_view schema, std::string_view table);
// What proves that a page of the table, unfiltered, runs none of the
// database's code: the catalogue's look at it, run behind the page.
std::string read_free(std::string_view schema, std::string_view table);

// One JSON value as the next parameter. Strings and null go untyped, so that
// the server reads them as the column's own type (an integer key, a date
// filter, NULL into any column); the other kinds declare their type.
void bind_json_value(Params& params, const Json& value);

// Values to statement text: a single-quoted literal with inner quotes doubled.
std::string string_literal(PGconn* conn, std::string_view text);

// What a statement may answer; any other answer fails it.
struct Expect {
    enum class Kind : unsigned char {
        Rows,      // a row statement of ours: a row result, perhaps without rows
        Command,   // a command of ours: its completion, no rows
        UserRows,  // the user's row statement: rows, or a completion alone (SELECT ... INTO)
        UserText,  // any other text of the user's: whatever it asks for, nothing included
    };
    Kind kind;
    std::string_view tag = {};  // the command its completion must name; empty: any

    static Expect rows() { return {Kind::Rows}; }
    static Expect command(std::string_view tag = {}) { return {Kind::Command, tag}; }
    static Expect user_rows() { return {Kind::UserRows}; }
    static Expect user_text() { return {Kind::UserText}; }
};

// The results of one statement, every one of them looked at: libpq's exec
// keeps only the last, and so lets an error or a second completion before it
// pass unseen.
class Answers {
public:
    // `statements`: how many completions the text sent answers, one a statement.
    explicit Answers(Expect expect, int statements = 1) : m_expect(expect), m_statements(statements) {}
    // One result that is not a single row. False when reading must stop: in
    // COPY mode libpq hands out a new COPY result at every call.
    bool take(Result result);
    // A single row came (its result stays with the caller).
    void row() {
        if (m_completion) m_misfit = true;
    }
    // The server's warning that the statement found no transaction to act on
    // (a COMMIT or ROLLBACK alone): a user's text that gets it did nothing.
    void no_transaction(std::string message) {
        if (m_no_transaction.empty()) m_no_transaction = std::move(message);
    }
    // The first failure, for a caller that retries on some of them.
    const PGresult* failure() const { return m_error.get(); }
    // A pipeline's sync point came, which ends what was sent before it.
    bool synced() const { return m_synced; }
    // The time spent on rows already received (libpq's reading of them and
    // what on_row did), apart from the wait for the server.
    std::chrono::steady_clock::duration handling() const { return m_handling; }
    void add_handling(std::chrono::steady_clock::duration spent) { m_handling += spent; }
    // The completion; throws DbError for an error, a COPY, or an answer
    // that is not one of those the statement may have.
    Result finish(PGconn* conn);

private:
    static constexpr int kMostResults = 8;

    bool fits(const PGresult* completion) const;

    Expect m_expect;
    int m_statements;
    int m_completions = 0;
    int m_results = 0;
    Result m_completion;
    Result m_error;
    Result m_copy;
    bool m_misfit = false;  // a second completion, or rows after one
    bool m_synced = false;
    std::string m_no_transaction;
    std::chrono::steady_clock::duration m_handling{};
};

}  // namespace pg

// One open libpq connection and what the driver remembers about its session.
class PgSession {
public:
    explicit PgSession(pg::ConnHandle conn, pg::Dialect dialect = pg::Dialect::Postgres);

    PGconn* raw() const { return m_conn.get(); }
    pg::Dialect dialect() const { return m_dialect; }
    const std::string& sql(const pg::OwnSql& statement) const { return statement.in(m_dialect); }

    // One statement through the extended query protocol, as a prepared
    // statement this connection keeps (up to 100, the least recently used
    // closed first), results in text format. Throws DbError on any failure,
    // and on an answer that `expect` does not allow.
    pg::Result exec(const std::string& sql, const pg::Params& params, pg::Expect expect);

    // The same, handing over each row as it arrives (libpq's single-row mode)
    // so that a large result is converted while the server still sends it and
    // never sits in memory twice. A failure of on_row is rethrown once the
    // answer has been read, so the session stays usable. Returns the first row's result (null when
    // there were none) and the closing result with the command's tag.
    struct Streamed {
        pg::Result first_row;
        pg::Result last;
        // When the statement's own answer was in, where more than the
        // statement went in its round trip.
        std::optional<std::chrono::steady_clock::time_point> answered;
        // Of the time to the answer, what went on rows already received.
        std::chrono::steady_clock::duration handling{};
    };
    // Thrown by on_row to stop reading at once: the rest of the answer stays
    // unread, so the session is closed instead of lent again.
    struct StopReading {
        DbError error;
    };
    Streamed stream(const std::string& sql, const pg::Params& params, pg::Expect expect,
                    const std::function<void(const PGresult*)>& on_row);
    // The statements below may run the database's own code (triggers,
    // rules, column defaults, a view's functions, event triggers), which
    // may change the session: behind each, in the same round trip, the
    // session goes back as it was opened (restore), and the driver's kept
    // statements are verified its own. CockroachDB runs them as they are.
    //
    // With `unchanged`, the proof that the statement cannot run any such
    // code goes with it in its transaction (behind it where each statement
    // reads the catalogue anew, before it otherwise); where the catalogue
    // proves it, there is nothing to restore, and otherwise the restore
    // follows in a round trip of its own.
    pg::Result exec_restoring(const std::string& sql, const pg::Params& params, pg::Expect expect,
                              const pg::CodeFree* unchanged = nullptr);
    // A page as stream() runs it, then the catalogue's column list as
    // exec() does, then the restore, in one round trip. A column list that
    // a statement of the user's may have answered is asked again. With
    // `read_check` (read_free's statement for the page's table), that proof
    // goes behind the page in its transaction instead, and the restore
    // follows in a round trip of its own only where it fails.
    std::pair<Streamed, pg::Result> page_then_columns(const std::string& sql, const pg::Params& params,
                                                      const std::function<void(const PGresult*)>& on_row,
                                                      const std::string& columns_sql,
                                                      const pg::Params& columns_params,
                                                      const std::string* read_check = nullptr);
    // A user's text as stream() runs it, restored behind it in the same
    // round trip; the pool's reset restores it otherwise.
    Streamed stream_user_text(const std::string& sql, pg::Expect expect,
                              const std::function<void(const PGresult*)>& on_row);

    // Closes the kept statement of sql, if there is one, so the next run
    // prepares it anew: the server never re-plans a statement that a rule
    // rewrote to nothing, also after the rule is gone.
    bool forget_statement(const std::string& sql, const pg::Params& params);

    // Name of a type the driver has no built-in name for, from pg_type.
    const std::string& type_name(Oid type);

    // A user's text, or the database's own code, may have changed the
    // session since it was last restored: until it is, the driver's kept
    // statements are not trusted (statements run unnamed), and the pool
    // restores it before it lends it again.
    void mark_restore_due() { m_restore_due = true; }
    bool restore_due() const { return m_restore_due; }
    // The parameters the server reports (client_encoding, DateStyle,
    // IntervalStyle, TimeZone, standard_conforming_strings) are as at log-in.
    bool settings_as_opened() const;
    // The server reports the authorization of the log-in.
    bool authorization_as_opened() const;
    // One statement of the driver's as a simple query, its completion
    // naming `tag`; false on any failure.
    bool run_own(const char* sql, std::string_view tag);
    // The restore as one simple query. False when the session is not as it
    // was opened afterwards.
    bool back_to_log_in();

    static constexpr std::size_t kStatementCacheSize = 100;
    std::size_t prepared_count() const { return m_prepared.size(); }

private:
    struct Prepared {
        std::string key;  // the text and the parameter types
        std::string name;
    };

    // The name to execute sql under, prepared now when it is new; empty when
    // it runs unnamed this time.
    std::string prepared_name(const std::string& sql, const pg::Params& params);
    // After a failure of a kept statement: true when it is worth preparing
    // again and running once more.
    bool forget_stale(const std::string& sql, const pg::Params& params, const std::string& name,
                      const PGresult* failure);
    void close_statement(const std::string& name);
    // exec_restoring() behind the proof; nothing when the proof could not
    // run (then neither did the statement).
    std::optional<pg::Result> exec_proven(const std::string& sql, const pg::Params& params, pg::Expect expect,
                                          const pg::CodeFree& unchanged);
    // exec_restoring() with the proof behind the statement in its implicit
    // transaction, the restore following where it fails; nothing when the
    // statement did not run (a kept statement closed behind the driver's
    // back) or was undone with a check that could not run.
    std::optional<pg::Result> exec_checked(const std::string& sql, const pg::Params& params, pg::Expect expect,
                                           const pg::CodeFree& unchanged);
    // The catalogue check's answer behind a statement (exec_checked,
    // page_then_columns), `answered` when the check itself did not fail:
    // true when it proves that no code ran. Otherwise the session is
    // restored, and what the answer told is kept: a session whose
    // transactions read by one snapshot takes the proof first from now on,
    // and `key`, a table that may run code, takes the restore behind.
    bool settle_check(const pg::Result& verdict, bool answered, bool statement_failed, const std::string& key);
    void remember_runs_code(const std::string& key);
    // Reads one statement's answer, each row to on_row (the first kept in
    // out); what on_row threw, but for StopReading, comes back.
    std::exception_ptr read_streamed(pg::Answers& answers, Streamed& out,
                                     const std::function<void(const PGresult*)>& on_row);
    // Sends one statement, under its kept name when it has one.
    void send(const std::string& name, const std::string& sql, const pg::Params& params,
              const std::vector<const char*>& values);
    // The restore's statements in a sync of their own, in pipeline mode.
    void send_restore();
    // Their answers, up to the sync; leaves pipeline mode. True when the
    // session is as it was opened.
    bool read_restore();
    // The transaction, the reported settings and the authorization are as
    // at log-in: nothing is due any more.
    bool restored();
    // A failure of the restore that tells of a function the server refuses
    // this role: the session is restored by DISCARD ALL from now on.
    bool refused(const PGresult* failure);
    // The count of the user's prepared statements came: when there are any,
    // they go, and the driver's with them. False when it could not tell.
    bool kept_verified(const PGresult* rows);
    // read_restore() behind the driver's statement, whose outcome stands
    // whatever becomes of it: a restore cut off leaves the session
    // mid-answer, and the pool closes it.
    void read_restore_behind();

    pg::ConnHandle m_conn;
    pg::Dialect m_dialect;
    std::vector<std::pair<const char*, std::string>> m_reported;  // as at log-in
    std::optional<std::string> m_authorization;  // as at log-in, when the server reports it
    std::unordered_map<Oid, std::string> m_type_names;
    std::list<Prepared> m_prepared;  // most recently used first
    std::unordered_map<std::string, std::list<Prepared>::iterator> m_prepared_by_key;
    std::uint64_t m_statement_counter = 0;
    bool m_restore_due = false;
    // Tables a proof found may run the database's code: their writes take
    // the restore behind them at once, in the same round trip. Only the
    // cheaper road is chosen by it; either road leaves the session as opened.
    std::unordered_set<std::string> m_runs_code;
    // The server refuses this role a function the restore calls: DISCARD ALL
    // restores instead, each time apart from the statement, and the driver
    // keeps no statement of its own, which it would drop.
    bool m_discard_all = false;
    // The session's transactions read by one snapshot (repeatable read or
    // serializable), taken before a write's lock: the proof goes first.
    bool m_snapshot_per_transaction = false;
    bool m_users_statements_found = false;  // by the last restore's count
};

namespace pg {

// libpq keywords and values for one profile, every connection value explicit.
using ConnectionSettings = std::vector<std::pair<std::string, std::string>>;
ConnectionSettings connection_settings(const ConnectionConfig& config);
std::string_view libpq_sslmode(const std::optional<std::string>& ssl_mode);

// Opens and logs in; throws DbError, or ConnectRefused for what is worth retrying.
std::unique_ptr<PgSession> open_session(const ConnectionSettings& settings,
                                        std::chrono::milliseconds time_left, Dialect dialect);

// Throws the DbError of a failed statement.
void check(PGconn* conn, PGresult* result);

// Runs `sql` waiting at most `bound` for each of the server's answers;
// false when the server stayed silent that long (the session is then
// mid-query, fit only to be closed). Other failures throw as check() does.
bool answers_within(PGconn* conn, const char* sql, std::chrono::milliseconds bound);

// Reads the answer of the statement just sent, one result at a time, each
// single row to `on_row`, the others to `answers`: notifications are freed
// as they come, and a server that keeps sending without a row or a result
// for longer than the answer bound is cut off (DbError, the session left
// mid-answer). With a deadline, false when it passed first.
bool read_answer(PGconn* conn, Answers& answers, const std::function<void(Result)>& on_row,
                 std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

// Reads a pipeline's sync point, which must be the next answer.
void read_sync(PGconn* conn);

// Reads the answer of a statement the driver sent of itself, bounded in
// memory (rows, bytes) and in the time the server keeps sending without a
// result; each result goes to `answers`. Returns the rows gathered into one
// result, null when none came. Throws DbError past a bound, leaving the
// session mid-answer: the pool then closes it.
Result read_own_answer(PGconn* conn, Answers& answers);

// The pool's hooks on a session.
bool session_is_healthy(PgSession& session);
bool answers_empty_query(PgSession& session);
bool session_reset(PgSession& session);

// Result columns of a statement (label, type name, both flags false).
std::vector<ColumnInfo> result_columns(PgSession& session, const PGresult* result);

// Turns the rows of one statement's results into JSON arrays; how each
// column converts is chosen once, from the first result.
class RowConverter {
public:
    explicit RowConverter(const PGresult* result);
    void write(const PGresult* result, int row, RowSet& rows);

private:
    bool write_raw(const PGresult* result, int row, RowSet& rows);

    std::vector<unsigned char> m_kinds;
    std::vector<int> m_lengths;
    std::string m_scratch;
};

// The server's count of affected rows; 0 when the command has none.
std::uint64_t affected_rows(const PGresult* result);

// Reads of catalogue rows: the text of a value, `fallback` when it is NULL.
std::string text_or(const PGresult* result, int row, int column, std::string_view fallback = {});

// How each column of a table compares: its type, and for each operator
// symbol the schema of the one its type's default btree operator class
// uses (a domain's through its base type), the way the server finds a
// type's equality for DISTINCT and GROUP BY. A symbol without one is
// named in pg_catalog, where the server finds it or refuses the comparison.
struct ColumnOperator {
    std::string type;                                      // the type's oid, as text
    std::unordered_map<std::string, std::string> schemas;  // symbol: schema
    bool operator==(const ColumnOperator&) const = default;
};
using ColumnOperators = std::unordered_map<std::string, ColumnOperator>;
// Of the named columns; a name the table does not have is left out.
ColumnOperators column_operators(PgSession& session, std::string_view schema, std::string_view table,
                                 const std::vector<std::string>& columns);
// OPERATOR(schema.symbol) for the column.
std::string column_operator(const ColumnOperators& operators, std::string_view column, std::string_view symbol);
// A condition that holds while each named column still has the type
// `operators` were read for: a statement written with them then means its
// columns' own comparisons, and matches no row after a type changed. The
// type is written into the statement, which so is prepared anew for a new
// type: the server keeps the types it inferred for a statement's values.
std::string same_types_guard(const ColumnOperators& operators, const std::vector<std::string>& columns);

// What column_operators answered for the keys of each table, kept by the
// driver for all its sessions; every statement written from it carries
// same_types_guard.
class KeyOperatorCache {
public:
    std::optional<ColumnOperators> find(const std::string& key) const;
    void store(const std::string& key, ColumnOperators operators);

private:
    static constexpr std::size_t kMaxTables = 256;
    mutable std::mutex m_mutex;
    std::unordered_map<std::string, ColumnOperators> m_tables;
};

}  // namespace pg

}  // namespace qdb
