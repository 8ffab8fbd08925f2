// Replies no correct server sends: what db-lib reads wrongly or half must
// end in an error, and a session left in doubt is never lent again.
#include <chrono>
#include <functional>
#include <thread>

#include "sqlserver_fixture.hpp"

namespace qdb::test {
namespace {

using namespace std::chrono_literals;

const Json kTwoDatabases =
    result(Json::array({col("name", "nvarchar(128)")}), Json::array({Json::array({"db"}), Json::array({"other"})}));

Json twice(Json respond) {
    respond.push_back(Json{{"twice", true}});
    return respond;
}

std::vector<std::string> databases_of(SqlServerDriver& driver) {
    std::vector<std::string> names;
    const std::string error = error_of([&] { names = driver.list_databases(); });
    if (error != "no error") names = {error};
    return names;
}

// A reply sent twice: the copy would be read as the answer of the next
// request on that session. (Under TLS the peer sends the copy in a record
// of its own: one inside the answer's record stays in db-lib's TLS layer,
// where nothing outside the library can see it.)
TEST(SqlServerMalformed, AReplySentTwiceNeverAnswersTheNextCall) {
    QDB_REQUIRE_MSSQL();
    const std::vector<std::string> both = {"db", "other"};
    for (const char* encrypt : {"optional", "required"}) {
        SCOPED_TRACE(std::string("the session's settings at log-in, encrypt ") + encrypt);
        PeerUser user;
        user.answer("^SET ANSI_NULLS", twice(Json::array({Json{{"done", true}}})), "batch");
        user.answer("sys.databases", kTwoDatabases);
        auto profile = user.profile();
        profile.encrypt = encrypt;
        const std::string text = error_of([&] { SqlServerDriver::connect(profile, 5s); });
        EXPECT_EQ(text, "Database error: SQL Server handshake failed: Protocol error: the server sent more than "
                        "its answer")
            << text;
    }
    struct Case {
        const char* what;
        std::function<void(PeerUser&)> script;
        std::function<void(SqlServerDriver&)> first;
    };
    const std::vector<Case> cases = {
        {"a catalogue call", [](PeerUser& u) { u.answer("sys.databases", twice(kTwoDatabases), "rpc"); },
         [](SqlServerDriver& d) { (void)d.list_databases(); }},
        {"a ping", [](PeerUser& u) { u.answer("^SELECT 1$", twice(result(Json::array({col("", "int")}), Json::array({Json::array({1})})))); },
         [](SqlServerDriver& d) { d.ping(); }},
        {"a USE", [](PeerUser& u) { u.answer("^USE \\[other\\]", twice(Json::array({Json{{"use", "other"}}})), "batch"); },
         [](SqlServerDriver& d) { (void)d.list_tables("other"); }},
        {"a failed statement",
         [](PeerUser& u) { u.answer("^SELECT boom", twice(Json::array({Json{{"error", {{"number", 208}, {"message", "no"}}}}}))); },
         [](SqlServerDriver& d) { (void)error_of([&] { d.execute_query("SELECT boom", std::nullopt); }); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PeerUser user;
        c.script(user);
        user.answer("sys.databases", kTwoDatabases);
        user.answer("INFORMATION_SCHEMA.TABLES", result(Json::array({col("TABLE_NAME", "nvarchar(128)"), col("TABLE_TYPE", "varchar(10)")}), Json::array()));
        auto driver = SqlServerDriver::connect(user.profile(), 5s);
        (void)error_of([&] { c.first(*driver); });
        EXPECT_EQ(databases_of(*driver), both);
        EXPECT_EQ(databases_of(*driver), both);
    }
}

// Bytes behind the final DONE of a packet stay in db-lib's own buffer, where
// no look at the socket sees them: a whole answer there, or the rest of an
// answer whose DONE claimed to end it, never answers the next call. The
// call that would read it fails instead, and the session with it.
TEST(SqlServerMalformed, BytesPastTheFinalDoneNeverAnswerTheNextCall) {
    QDB_REQUIRE_MSSQL();
    const Json hidden_names =
        result(Json::array({col("name", "nvarchar(128)")}), Json::array({Json::array({"HIDDEN1"}), Json::array({"HIDDEN2"})}))[0];
    const Json hidden_row = result(Json::array({col("a", "int")}), Json::array({Json::array({7})}))[0];
    const std::string more_than_its_answer = "Database error: Protocol error: the server sent more than its answer";
    const std::string unfit = "Database error: Protocol error: the server's answer does not fit the request";
    struct Case {
        const char* what;
        std::function<void(PeerUser&)> script;
        std::string first;          // what the call answered by the odd packet gives
        std::string second;         // what the statement after it gives,
        bool second_lists = false;  // or, when set, list_databases
    };
    auto with = [](Json respond, Json item) {
        respond.push_back(std::move(item));
        return respond;
    };
    const std::vector<Case> cases = {
        {"a second catalogue answer behind the first",
         [&](PeerUser& u) { u.answer("sys.databases", with(kTwoDatabases, Json{{"trailer", Json::array({hidden_names})}})); },
         "db;other;", more_than_its_answer},
        {"a statement's answer behind a catalogue answer",
         [&](PeerUser& u) { u.answer("sys.databases", with(kTwoDatabases, Json{{"trailer", Json::array({hidden_row})}})); },
         "db;other;", more_than_its_answer},
        // The start of an answer, which the next one's bytes complete: a
        // catalogue call (one result set) tells; a user's statement cannot.
        {"the start of an answer behind a catalogue answer",
         [&](PeerUser& u) {
             u.answer("sys.databases", with(kTwoDatabases, Json{{"trailer", Json::array({hidden_names})}, {"open", true}}));
         },
         "db;other;", unfit, true},
        {"a DONEINPROC without its MORE bit",
         [&](PeerUser& u) {
             Json answer = kTwoDatabases;
             answer[0]["result"]["final"] = true;
             u.answer("sys.databases", answer);
         },
         unfit, "[[1]]"},
    };
    for (const char* encrypt : {"optional", "required"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", encrypt " + encrypt);
            PeerUser user;
            const auto sound = [&] {
                user.set("rules", Json::array());
                user.answer("sys.databases", kTwoDatabases);
                user.answer("^SELECT a FROM t$", result(Json::array({col("a", "int")}), Json::array({Json::array({1})})));
            };
            sound();
            c.script(user);  // in front of the others
            auto profile = user.profile();
            profile.encrypt = encrypt;
            auto driver = SqlServerDriver::connect(profile, 5s);
            driver->ping();  // a sound call first, on the same session
            std::string first;
            const std::string error = error_of([&] {
                for (const auto& n : driver->list_databases()) first += n + ";";
            });
            EXPECT_EQ(error == "no error" ? first : error, c.first);
            sound();  // a new session would meet the odd answer again
            std::string rows;
            if (c.second_lists) {
                EXPECT_EQ(databases_of(*driver), std::vector<std::string>{c.second});
            } else {
                const std::string next =
                    error_of([&] { rows = dump_rows(driver->execute_query("SELECT a FROM t", std::nullopt)); });
                EXPECT_EQ(next == "no error" ? rows : next, c.second);
            }
            // Whatever failed, the call after it is answered by a sound session.
            EXPECT_EQ(databases_of(*driver), (std::vector<std::string>{"db", "other"}));
            EXPECT_EQ(dump_rows(driver->execute_query("SELECT a FROM t", std::nullopt)), "[[1]]");
        }
    }
}

// The log-in's answer sent twice: every later answer of the session comes
// one request late, the copy arriving once db-lib has sent its next request.
// Whatever that race leaves to the checks, no call answers success with
// another request's answer.
TEST(SqlServerMalformed, ALogInAnsweredTwiceNeverAnswersACall) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    user.set("login", Json{{"twice", true}});
    user.answer("sys.databases", kTwoDatabases);
    std::shared_ptr<SqlServerDriver> driver;
    const std::string text = error_of([&] { driver = SqlServerDriver::connect(user.profile(), 5s); });
    if (!driver) {
        EXPECT_EQ(text.rfind("Database error: SQL Server handshake failed: Protocol error: ", 0), 0u) << text;
        return;
    }
    // A failure names the protocol, its own session's or a new one's log-in.
    const auto protocol_failure = [](const std::string& failure) {
        return failure.rfind("Database error: ", 0) == 0 && failure.find("Protocol error: ") != std::string::npos;
    };
    for (int i = 0; i < 3; ++i) {
        const std::string ping = error_of([&] { driver->ping(); });
        EXPECT_TRUE(ping == "no error" || protocol_failure(ping)) << ping;
        const auto names = databases_of(*driver);
        EXPECT_TRUE(names == (std::vector<std::string>{"db", "other"}) ||
                    (names.size() == 1 && protocol_failure(names[0])))
            << ::testing::PrintToString(names);
    }
}

// A LOGINACK under another token byte: db-lib reads its body as a
// FEATUREEXTACK's and never ends, whether the server then closes the socket
// or keeps it open. The connect answers at its bound, and the next log-in
// is not held up by the one left behind.
TEST(SqlServerMalformed, AnUnknownLogInTokenEndsConnectAtItsBound) {
    QDB_REQUIRE_MSSQL();
    for (int close_after_ms : {1500, 0}) {
        SCOPED_TRACE(close_after_ms);
        PeerUser user;
        Json login{{"loginack_token", 0xAE}};
        if (close_after_ms > 0) login["close_after_ms"] = close_after_ms;
        user.set("login", login);
        const auto started = std::chrono::steady_clock::now();
        const std::string text = error_of([&] { SqlServerDriver::connect(user.profile(), 2s); });
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << text;
        EXPECT_EQ(text, "Database error: SQL Server handshake failed: the log-in did not end within 2 s");
        PeerUser sound;
        EXPECT_EQ(error_of([&] { SqlServerDriver::connect(sound.profile(), 2s)->ping(); }), "no error");
    }
}

// Sizes a server declares ahead of its data: db-lib allocates a PLP value's
// whole declared total before it reads a byte of it. Such a total fails the
// call (whatever the sanitizer build's allocator thinks of the size) and
// the session with it; the next call is answered from a sound one.
TEST(SqlServerMalformed, ADeclaredSizePastAnyMemoryFailsTheCall) {
    QDB_REQUIRE_MSSQL();
    struct Case {
        const char* type;
        const char* total;  // little-endian, the 8 bytes ahead of the chunks
    };
    const std::vector<Case> cases = {
        {"nvarchar(max)", "f0ffffffffffff7f"},  // 2^63 - 16
        {"varbinary(max)", "0000000000010000"},  // 2^40
        {"nvarchar(max)", "0000000000010000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.total);
        PeerUser user;
        const Json cell{{"raw", std::string(c.total) + "04000000" + "41004200" + "00000000"}};
        user.answer("^SELECT v FROM big$", result(Json::array({col("v", c.type)}), Json::array({Json::array({cell})})));
        user.answer("sys.databases", kTwoDatabases);
        auto driver = SqlServerDriver::connect(user.profile(), 5s);
        const std::string text = error_of([&] { driver->execute_query("SELECT v FROM big", std::nullopt); });
        EXPECT_EQ(text, "Database error: Protocol error: dbnextrow failed");
        EXPECT_EQ(databases_of(*driver), (std::vector<std::string>{"db", "other"}));
    }
}

}  // namespace
}  // namespace qdb::test
