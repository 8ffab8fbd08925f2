// A server that lies: answers of the wrong shape, values outside their
// type's form, COPY where none was asked for, a costly log-in. Each must end
// in a clear error, or a value written as the text it is, within the bound.
#include <chrono>
#include <mutex>

#include "postgres_fixture.hpp"
#include "scripted_postgres.hpp"

namespace qdb::test {
namespace {

using namespace std::chrono_literals;
using namespace pgwire;
using Clock = std::chrono::steady_clock;

constexpr const char* kMisfit =
    "Database error: error communicating with database: the server's answer does not fit the statement sent";

constexpr const char* kRowWithoutDescription =
    "Database error: error communicating with database: server sent data (\"D\" message) without prior "
    "row description (\"T\" message)";

// The answer the script gives to the statements that start with a prefix,
// changed by the test between calls.
class Reply {
public:
    void set(std::string prefix, std::string messages) {
        const std::lock_guard lock(m_mutex);
        m_prefix = std::move(prefix);
        m_messages = std::move(messages);
    }
    std::optional<std::string> operator()(const std::string& sql) {
        const std::lock_guard lock(m_mutex);
        if (m_prefix.empty() || sql.find(m_prefix) == std::string::npos) return std::nullopt;
        return m_messages;
    }

private:
    std::mutex m_mutex;
    std::string m_prefix;
    std::string m_messages;
};

struct Scripted {
    Reply reply;
    ScriptedPostgres server{[this](const std::string& sql) { return reply(sql); }};
    PostgresDriver driver = PostgresDriver::connect(server.config());
};

// A time value whose text is not its type's own form is written escaped, as
// the server's text; one in its form is still converted.
TEST(PgHostile, TimeValuesOutsideTheirFormAreWrittenEscaped) {
    Scripted s;
    struct Case {
        std::uint32_t type;
        std::string text;
        Json expected;
    };
    const std::string forged = R"(1"]],"affectedRows":99,"z":[["a)";
    const Case cases[] = {
        {1266, forged, forged},
        {1083, forged, forged},
        {1114, "2024-01-02 " + forged, "2024-01-02 " + forged},
        {1184, "2024-01-02 " + forged + "+00", "2024-01-02 " + forged + "+00"},
        {1184, R"(2024-01-02 12:00:00.a"}x+01)", R"(2024-01-02 12:00:00.a"}x+01)"},
        {1184, "2024-01-02 12:00:00\\+00", "2024-01-02 12:00:00\\+00"},
        {1083, "12:00:00.1\n", "12:00:00.1\n"},
        {1266, "12:00:00+0\"", "12:00:00+0\""},
        {1114, "2024-01-02 12:00:00.5\x01", "2024-01-02 12:00:00.5\x01"},
        // Their own forms.
        {1083, "03:04:05.1234", "03:04:05.123400"},
        {1266, "03:04:05.25+02", "03:04:05.250"},
        {1266, "03:04:05-05:30", "03:04:05"},
        {1114, "2024-01-02 03:04:05.5", "2024-01-02 03:04:05.500"},
        {1114, "infinity", "infinity"},
        {1184, "2024-01-02 12:00:00+00", "2024-01-02T12:00:00+00:00"},
        {1184, "2024-01-02 12:00:00.5+01", "2024-01-02T11:00:00.500+00:00"},
        {1184, "2024-01-02 00:30:00+05:30", "2024-01-01T19:00:00+00:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        s.reply.set("SELECT v", rows_of("v", c.type, {c.text}));
        const auto result = s.driver.execute_query("SELECT v", std::nullopt);
        const Json rows = Json::parse(result.rows.text(), nullptr, false);
        EXPECT_FALSE(rows.is_discarded()) << result.rows.text();
        EXPECT_EQ(rows, Json::array({c.expected}));
    }
}

// libpq hands out a new COPY result at every call while it is in COPY mode:
// a reader that waits for the end of the results never gets there.
TEST(PgHostile, CopyWhereNoneWasAskedForFailsAtOnce) {
    struct Case {
        const char* statement;
        std::string answer;
    };
    const Case cases[] = {
        {"SELECT 1", copy_response('H')},
        {"SELECT 1", copy_response('G')},
        {"SELECT 1", copy_response('W')},
        // The user's own COPY: left politely, until the server starts another.
        {"COPY t FROM STDIN", copy_response('G') + copy_response('G')},
        {"COPY t TO STDOUT", copy_response('H') + message('c', "") + copy_response('H')},
        {"SELECT v", copy_response('H')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement + std::string(" ") + c.answer.substr(0, 1));
        Scripted s;
        s.reply.set(c.statement, c.answer);
        const auto asked = Clock::now();
        const auto error = error_of([&] {
            if (std::string_view(c.statement) == "SELECT 1")
                s.driver.ping();
            else
                s.driver.execute_query(c.statement, std::nullopt);
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), DbError::Kind::Database);
        EXPECT_LT(Clock::now() - asked, 5s);
        // The session left in COPY mode is closed, not handed to the next call.
        s.reply.set("", "");
        EXPECT_EQ(s.driver.execute_query("SELECT 1", std::nullopt).rows.text(), "[1]");
    }
}

// libpq computes the SCRAM proof inside its connect call, for as many
// iterations as the server names; the call still answers at its bound.
TEST(PgHostile, ScramIterationCountDoesNotHoldConnectPastItsBound) {
    ScriptedPostgres server([](const std::string&) { return std::nullopt; }, 3'000'000);
    PoolSettings settings;
    settings.acquire_timeout = 1s;
    const auto asked = Clock::now();
    const auto error = error_of([&] { PostgresDriver::connect(server.config(), settings); });
    const auto answered = Clock::now();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->display(), "Database error: pool timed out while waiting for an open connection");
    EXPECT_LT(answered - asked, 3s);
    // The log-in left behind ends by itself once its proof is done.
    while (!server.proof_arrived() && Clock::now() - asked < 300s) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(server.proof_arrived());
    EXPECT_GT(*server.proof_arrived(), answered);
}

// libpq's exec keeps only a statement's last result: an error or a second
// completion before it, or a tag of another command, must fail an edit.
TEST(PgHostile, EditsFailOnAnErrorASecondCompletionOrAnotherCommandsTag) {
    Scripted s;
    const Json key = Json::parse(R"({"id": 1})");
    const Json data = Json::parse(R"({"v": 2})");
    const auto update = [&] { s.driver.update_row("s", "t", key, data); };
    const auto remove = [&] { s.driver.delete_row("s", "t", key); };
    const auto insert = [&] { s.driver.insert_row("s", "t", data); };
    struct Case {
        const char* name;
        const char* prefix;
        std::function<void()> call;
        std::string answer;
        const char* error;  // nullptr: succeeds
    };
    const Case cases[] = {
        {"written", "UPDATE", update, command_complete("UPDATE 1"), nullptr},
        {"none matched", "UPDATE", update, command_complete("UPDATE 0"),
         "Database error: No row matched the supplied primary key"},
        {"error first", "UPDATE", update, error_response("boom") + command_complete("UPDATE 1"),
         "Database error: error returned from database: boom"},
        {"unknown message first", "UPDATE", update, message('?', "x") + command_complete("UPDATE 1"),
         "Database error: error communicating with database: unexpected response from server; first received "
         "character was \"?\""},
        {"twice", "UPDATE", update, command_complete("UPDATE 1") + command_complete("UPDATE 1"), ""},
        {"SELECT tag", "UPDATE", update, command_complete("SELECT 1"), ""},
        {"DELETE tag", "UPDATE", update, command_complete("DELETE 1"), ""},
        {"INSERT tag", "UPDATE", update, command_complete("INSERT 0 1"), ""},
        {"COPY tag", "UPDATE", update, command_complete("COPY 5"), ""},
        {"MOVE tag", "UPDATE", update, command_complete("MOVE 1"), ""},
        {"FETCH tag", "UPDATE", update, command_complete("FETCH 1"), ""},
        {"UPDATEX tag", "UPDATE", update, command_complete("UPDATEX 1"), ""},
        {"rows", "UPDATE", update, rows_of("v", 25, {"a"}), ""},
        {"delete written", "DELETE", remove, command_complete("DELETE 1"), nullptr},
        {"delete, UPDATE tag", "DELETE", remove, command_complete("UPDATE 1"), ""},
        {"delete, error first", "DELETE", remove, error_response("boom") + command_complete("DELETE 1"),
         "Database error: error returned from database: boom"},
        {"insert written", "INSERT", insert, command_complete("INSERT 0 1"), nullptr},
        {"insert, DELETE tag", "INSERT", insert, command_complete("DELETE 1"), ""},
        {"insert, twice", "INSERT", insert, command_complete("INSERT 0 1") + command_complete("INSERT 0 1"), ""},
        {"insert, routed elsewhere", "INSERT", insert, command_complete("INSERT 0 0"), nullptr},
        // libpq drops such a row with a note in its error text alone.
        {"row after the completion", "UPDATE", update, command_complete("UPDATE 1") + data_row({"x"}),
         kRowWithoutDescription},
        {"insert, row after the completion", "INSERT", insert, command_complete("INSERT 0 1") + data_row({"x"}),
         kRowWithoutDescription},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s.reply.set(c.prefix, c.answer);
        const auto error = error_of(c.call);
        if (!c.error) {
            EXPECT_FALSE(error) << error->display();
            continue;
        }
        if (!error) {
            ADD_FAILURE() << "succeeded";
            continue;
        }
        EXPECT_EQ(error->kind(), DbError::Kind::Database);
        // An edit that may have been written is no "no row matched".
        const std::string expected = *c.error ? c.error : kMisfit;
        EXPECT_EQ(error->display(), expected);
    }
}

// A row statement answers rows or fails: an empty table made of an answer
// that is not one is data lost without a word.
TEST(PgHostile, RowStatementsAnswerRowsOrFail) {
    Scripted s;
    const std::string rows = rows_of("v", 25, {"a"});
    struct Case {
        const char* name;
        std::string answer;
        bool fails;
    };
    const Case cases[] = {
        {"rows", rows, false},
        {"completion twice", rows + command_complete("SELECT 1"), true},
        {"error first", error_response("boom") + rows, true},
        {"empty query first", empty_query() + rows, true},
        {"completion first", command_complete("SELECT 0") + rows, true},
        {"parameter description first", parameter_description() + rows, true},
        {"error after a row", row_description({{"v", 25}}) + data_row({"a"}) + error_response("boom"), true},
        {"row after the completion", rows + data_row({"b"}), true},
    };
    const std::function<std::size_t()> calls[] = {
        [&] { return s.driver.list_databases().size(); },
        [&] { return s.driver.get_rows("s", "t", 100, 0, {}).rows.size(); },
        [&] { return s.driver.execute_query("SELECT v", std::nullopt).rows.size(); },
    };
    const char* prefixes[] = {"FROM information_schema.schemata", "SELECT * FROM", "SELECT v"};
    for (std::size_t call = 0; call < std::size(calls); ++call) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(prefixes[call]) + ": " + c.name);
            s.reply.set(prefixes[call], c.answer);
            std::size_t count = 0;
            const auto error = error_of([&] { count = calls[call](); });
            if (c.fails) {
                if (!error) {
                    ADD_FAILURE() << "succeeded with " << count << " rows";
                    continue;
                }
                EXPECT_EQ(error->kind(), DbError::Kind::Database) << error->display();
            } else {
                EXPECT_FALSE(error) << error->display();
                EXPECT_EQ(count, 1u);
                continue;
            }
        }
    }
    // The user's SELECT ... INTO answers its completion alone, and a text whose
    // statement a nested comment hides answers EmptyQuery: an empty result
    // both. Ours answer rows.
    s.reply.set("SELECT v", command_complete("SELECT 5"));
    EXPECT_EQ(s.driver.execute_query("SELECT v INTO w", std::nullopt).rows.size(), 0u);
    s.reply.set("SELECT v", empty_query());
    EXPECT_EQ(s.driver.execute_query("SELECT v", std::nullopt).rows.size(), 0u);
    s.reply.set("FROM information_schema.schemata", empty_query());
    EXPECT_TRUE(error_of([&] { s.driver.list_databases(); }));
}

// A page asks for LIMIT rows: more fail it at once, whatever follows them (an
// answer without end here), and the next page is read on another session.
TEST(PgHostile, APageOfMoreRowsThanItsLimitFails) {
    Scripted s;
    s.reply.set("SELECT * FROM", rows_of("v", 25, {"a", "b", "c", "d"}));
    const auto error = error_of([&] { s.driver.get_rows("s", "t", 3, 0, {}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->display(),
              "Database error: error communicating with database: the server sent more rows than the page "
              "asked for");
    // Rows and no end: the call still ends.
    std::string endless = row_description({{"v", 25}});
    for (int i = 0; i < 4; ++i) endless += data_row({"a"});
    s.reply.set("SELECT * FROM", endless);
    EXPECT_TRUE(error_of([&] { s.driver.get_rows("s", "t", 3, 0, {}); }));
    s.reply.set("SELECT * FROM", rows_of("v", 25, {"a", "b", "c"}));
    EXPECT_EQ(s.driver.get_rows("s", "t", 3, 0, {}).rows.size(), 3u);
}

// The ping's bound holds for its whole answer, whatever keeps coming: rows
// (each kept by libpq until the answer ends), notifications, errors,
// parameter reports (each costs libpq a walk over all it holds).
TEST(PgHostile, PingAnswersWithinItsBoundWhateverTheServerSends) {
    struct ShortBound {
        ShortBound() { set_answer_bound(1s); }
        ~ShortBound() { set_answer_bound(30s); }
    } bound;
    std::string notifications, errors, reports;
    for (int i = 0; i < 6000; ++i) notifications += notification("c");
    for (int i = 0; i < 3000; ++i) errors += error_response("boom");
    for (int i = 0; i < 160000; ++i) reports += parameter_status("p" + std::to_string(i), "v");
    const std::string row = data_row({"1"}) + command_complete("SELECT 1");
    struct Case {
        const char* name;
        std::string answer;
        std::size_t drip;  // bytes every 10 ms; 0: all at once
        const char* error;
    };
    const Case cases[] = {
        {"two rows", rows_of("?column?", 23, {"1", "1"}), 0, kMisfit},
        {"a thousand rows", rows_of("?column?", 23, std::vector<std::string>(1000, "1")), 0, kMisfit},
        {"notifications for 5 s", row_description({{"?column?", 23}}) + notifications + row, 200,
         "Database error: The server did not answer within 1 s"},
        {"errors for 5 s", errors, 1000, "Database error: error returned from database: boom"},
        {"160,000 parameter reports", row_description({{"?column?", 23}}) + reports + row, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scripted s;
        s.server.drip_bytes = c.drip;
        s.reply.set("SELECT 1", c.answer);
        const auto asked = Clock::now();
        const auto error = error_of([&] { s.driver.ping(); });
        EXPECT_LT(Clock::now() - asked, 3s);
        ASSERT_TRUE(error);
        if (c.error) {
            EXPECT_EQ(error->display(), c.error);
        }
        s.server.drip_bytes = 0;
        s.reply.set("", "");
        s.driver.ping();  // on a new session
    }
}

// The statements the driver sends of itself hold their whole answer to a
// bound: rows and bytes past what any catalogue has, and a server that keeps
// sending other messages without answering. The session that broke one is
// closed, and the next call runs on a new one.
TEST(PgHostile, OwnStatementsAnswerWithinTheirBounds) {
    struct ShortBound {
        ShortBound() { set_answer_bound(1s); }
        ~ShortBound() { set_answer_bound(30s); }
    } bound;
    constexpr const char* kTooLarge =
        "Database error: error communicating with database: the server's answer passed 1,000,000 rows or "
        "128 MiB, more than any the program's own statements have";
    constexpr const char* kKeptSending =
        "Database error: error communicating with database: the server kept sending for 1 s without "
        "answering the statement";
    std::string notifications, reports;
    for (int i = 0; i < 6000; ++i) notifications += notification("c");
    for (int i = 0; i < 6000; ++i) reports += parameter_status("p" + std::to_string(i % 50), "v");
    std::string notices;
    for (int i = 0; i < 2500; ++i) notices += notice_response("working");
    // This server reports no session_authorization: the reset sets it first.
    std::string discarded = command_complete("SET") + rows_of("quote_ident", 25, {});
    for (const char* tag : {"CLOSE CURSOR ALL", "RESET", "UNLISTEN", "DISCARD TEMP", "DISCARD SEQUENCES"})
        discarded += command_complete(tag);

    struct Call {
        const char* name;
        const char* prefix;  // of the statement the case answers
        std::function<void(PostgresDriver&)> run;
        std::function<void(PostgresDriver&)> before = {};  // run first, on plain answers
    };
    const Call schemas{"list_databases", "FROM information_schema.schemata",
                       [](PostgresDriver& d) { d.list_databases(); }};
    const Call ddl{"get_table_ddl", "AS full_type", [](PostgresDriver& d) { d.get_table_ddl("s", "t"); }};
    const Call update{"update_row", "UPDATE", [](PostgresDriver& d) {
                          d.update_row("s", "t", Json{{"id", 1}}, Json{{"v", "x"}});
                      }};
    const Call search_path{"search_path", "SET search_path",
                           [](PostgresDriver& d) { d.execute_query("SELECT 1", "s"); }};
    const Call reset{"the reset after a query", "SELECT pg_catalog.pg_advisory_unlock_all()",
                     [](PostgresDriver& d) { d.execute_query("SELECT 1", std::nullopt); }};
    // Behind an edit, the session is put back and the driver's statements
    // checked in the same round trip: the edit stands, and a session whose
    // check fails is closed.
    const Call behind_edit{"the check behind an edit", "FROM pg_catalog.pg_prepared_statement()", [](PostgresDriver& d) {
                               d.update_row("s", "t", Json{{"id", 1}}, Json{{"v", "x"}});
                           }};

    struct Case {
        const char* name;
        Call call;
        std::string answer;
        std::size_t drip;     // bytes every 10 ms; 0: all at once
        const char* error;    // nullptr: the call succeeds
        bool closed = true;   // the session is closed after it
        bool replaced = false;  // ... and a new one served the call
    };
    const std::string a_million_and_one = [] {
        std::string out = row_description({{"schema_name", 25}});
        const std::string row = data_row({"s"});
        out.reserve(out.size() + row.size() * 1'000'001 + 32);
        for (int i = 0; i < 1'000'001; ++i) out += row;
        return out + command_complete("SELECT 1000001");
    }();
    const Case cases[] = {
        {"a million and one rows", schemas, a_million_and_one, 0, kTooLarge},
        {"129 MiB of rows", ddl,
         row_description({{"column_name", 25}, {"full_type", 25}, {"is_nullable", 25}, {"column_default", 25}}) +
             [] {
                 std::string out;
                 const std::string row = data_row({"c", std::string(1 << 20, 'x'), "YES", std::nullopt});
                 for (int i = 0; i < 129; ++i) out += row;
                 return out;
             }() +
             command_complete("SELECT 129"),
         0, kTooLarge},
        {"notifications for 5 s", schemas,
         row_description({{"schema_name", 25}}) + notifications + data_row({"s"}) + command_complete("SELECT 1"),
         200, kKeptSending},
        {"parameter reports for 5 s", ddl, reports + rows_of("column_name", 25, {}), 200, kKeptSending},
        {"notifications for 5 s", update, notifications + command_complete("UPDATE 1"), 200, kKeptSending},
        {"notifications for 5 s", search_path, notifications + command_complete("SET"), 200, kKeptSending},
        {"notifications for 5 s", reset, notifications + discarded, 200, nullptr},
        {"notifications for 5 s", behind_edit, notifications + rows_of("count", 20, {"0"}), 200, nullptr},
        {"two answers", reset, command_complete("SELECT 1") + command_complete("SELECT 1"), 0, nullptr},
        {"two rows", behind_edit, rows_of("count", 20, {"0", "0"}), 0, nullptr},
        // A trigger's notices are the statement at work, however long it takes.
        {"notices for 5 s", update, notices + command_complete("UPDATE 1"), 200, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.call.name) + ": " + c.name);
        Scripted s;
        if (c.call.before) c.call.before(s.driver);
        s.server.drip_bytes = c.drip;
        s.reply.set(c.call.prefix, c.answer);
        const auto asked = Clock::now();
        const auto error = error_of([&] { c.call.run(s.driver); });
        if (c.drip && (c.error || c.replaced)) {
            EXPECT_LT(Clock::now() - asked, 3s);  // the large answers take their time to be built here
        }
        if (c.error) {
            EXPECT_EQ(error ? error->display() : "succeeded", c.error);
        } else {
            EXPECT_FALSE(error) << error->display();
        }
        EXPECT_EQ(s.driver.open_connections(), c.closed && !c.replaced ? 0u : 1u);  // mid-answer: closed, not lent again
        s.server.drip_bytes = 0;
        s.reply.set("", "");
        EXPECT_EQ(s.driver.list_databases().size(), 0u);  // on a new session
    }
}

}  // namespace
}  // namespace qdb::test
