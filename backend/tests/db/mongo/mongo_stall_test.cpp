// Scripted servers that stall, drip or take their time: the driver's own
// exchanges end after the answer bound of silence, a steady answer is read
// however long it takes, the user's statements and field operations wait,
// nothing is sent twice, and interrupt() (what disconnect calls) ends every
// wait at once, a wait for a pooled client and the pool's own end included.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include "call_error.hpp"
#include "commands/driver_factory.hpp"
#include "scripted_mongo.hpp"

using namespace qdb;
using namespace qdb::test;
using namespace std::chrono_literals;

namespace {

ConnectionConfig profile_with_text(const std::string& text) {
    ConnectionConfig c;
    c.id = "mongo-stall";
    c.name = "mongo stall";
    c.driver = DriverType::MongoDb;
    c.connectionString = text;
    c.database = "app";
    return c;
}

// A find answered with one small document, a few bytes at a time.
MongoAnswer dripped_find(const MongoCommand& command) {
    if (command.name != "find") return MongoAnswer::never();
    std::vector<mongo::Bson> docs;
    docs.emplace_back(BCON_NEW("_id", BCON_INT32(1), "name", BCON_UTF8("dripped")));
    MongoAnswer answer = MongoAnswer::of(cursor_reply("app.c", "firstBatch", docs));
    answer.drip_bytes = 4;
    answer.drip_every = 60ms;  // about 1.8 s for the whole reply, far beyond 500 ms
    return answer;
}

ConnectionConfig stalled_profile(std::uint16_t port) {
    ConnectionConfig c;
    c.id = "mongo-stall";
    c.name = "mongo stall";
    c.driver = DriverType::MongoDb;
    c.host = "127.0.0.1";
    c.port = port;
    c.database = "app";
    return c;
}

class MongoStall : public ::testing::Test {
protected:
    void SetUp() override { set_answer_bound(500ms); }
    void TearDown() override { set_answer_bound(30s); }

    ScriptedMongo server;
};

}  // namespace

TEST_F(MongoStall, ShortExchangesEndAtTheAnswerBound) {
    DriverPtr driver = create_driver(stalled_profile(server.port()));
    struct Case {
        const char* what;
        const char* command;  // what the server sees
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"ping", "ping", [&] { driver->ping(); }},
        {"list_databases", "listDatabases", [&] { driver->list_databases(); }},
        {"list_tables", "listCollections", [&] { driver->list_tables("app"); }},
        {"list_columns", "find", [&] { driver->list_columns("app", "c"); }},
        {"get_rows", "find", [&] { driver->get_rows("app", "c", 10, 0, {}); }},
        {"delete_row", "delete", [&] { driver->delete_row("app", "c", Json{{"_id", 1}}); }},
    };
    for (const Case& c : cases) {
        const int before = server.received(c.command);
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of(c.call), "Database error: The server did not answer within 500 ms") << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.what;
        // Sent once: the driver adds no retry of its own, libmongoc's included.
        EXPECT_EQ(server.received(c.command) - before, 1) << c.what;
    }
}

TEST_F(MongoStall, InterruptEndsStatementsAndRefusesLaterCalls) {
    DriverPtr driver = create_driver(stalled_profile(server.port()));
    auto statement = std::async(std::launch::async, [&] {
        return error_of([&] { driver->execute_query(R"({"find":"c","filter":{}})", std::nullopt); });
    });
    ASSERT_TRUE(server.wait_for("find", 1));
    // The user's statement is not held to the answer bound.
    EXPECT_EQ(statement.wait_for(1500ms), std::future_status::timeout);

    const std::string disconnected = "Database error: The connection was closed by disconnect";
    driver->interrupt();
    ASSERT_EQ(statement.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(statement.get(), disconnected);
    EXPECT_EQ(error_of([&] { driver->ping(); }), disconnected);
    EXPECT_EQ(error_of([&] { driver->list_tables("app"); }), disconnected);
}

// A statement stuck on a server that answers nothing more, its monitors'
// hellos included once the find has come, or only the find, of a standalone
// server, a 7.0 one that streams its hellos or a replica set: disconnect
// ends it within a slice of the stream's wait, libmongoc's retry of the
// read included.
TEST_F(MongoStall, InterruptEndsAStuckStatementWithinASlice) {
    struct Case {
        const char* what;
        bool stalls_hellos;
        bool streams;
        bool replica_set;
    };
    const Case cases[] = {
        {"standalone, hellos stalled", true, false, false},
        {"standalone", false, false, false},
        {"streaming, hellos stalled", true, true, false},
        {"streaming", false, true, false},
        {"replica set", false, false, true},
        {"replica set, streaming", false, true, true},
    };
    for (const Case& c : cases) {
        std::atomic<bool> found{false};
        ScriptedMongo stalled([&](const MongoCommand& command) {
            if (command.name == "find") found = true;
            return MongoAnswer::never();
        });
        stalled.script_hellos([&](const MongoCommand&, int) -> std::optional<MongoAnswer> {
            if (c.stalls_hellos && found) return MongoAnswer::never();
            return std::nullopt;
        });
        if (c.streams) stalled.stream_hellos(100ms);
        if (c.replica_set) stalled.act_as_replica_set();
        ConnectionConfig profile = stalled_profile(stalled.port());
        if (c.replica_set)
            profile =
                profile_with_text("mongodb://127.0.0.1:" + std::to_string(stalled.port()) + "/app?replicaSet=rs0");
        DriverPtr driver = create_driver(profile);
        auto statement = std::async(std::launch::async, [&] {
            return error_of([&] { driver->execute_query(R"({"find":"c","filter":{}})", std::nullopt); });
        });
        ASSERT_TRUE(stalled.wait_for("find", 1)) << c.what;
        EXPECT_EQ(statement.wait_for(1s), std::future_status::timeout) << c.what;
        const auto start = std::chrono::steady_clock::now();
        driver->interrupt();
        ASSERT_EQ(statement.wait_for(10s), std::future_status::ready) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms) << c.what;
        EXPECT_EQ(statement.get(), "Database error: The connection was closed by disconnect") << c.what;
    }
}

TEST_F(MongoStall, SteadyAnswersAreReadHoweverLongTheyTake) {
    ScriptedMongo dripping(dripped_find);
    const std::string address = "mongodb://127.0.0.1:" + std::to_string(dripping.port());
    struct Case {
        const char* what;
        ConnectionConfig profile;
        std::function<QueryResult(DatabaseDriver&)> call;
    };
    const std::vector<Case> cases = {
        {"get_rows within the answer bound of silence", stalled_profile(dripping.port()),
         [](DatabaseDriver& d) { return d.get_rows("app", "c", 10, 0, {}); }},
        {"a statement within libmongoc's socket time-out of silence",
         profile_with_text(address + "/?socketTimeoutMS=500"),
         [](DatabaseDriver& d) { return d.execute_query(R"({"find":"c"})", std::nullopt); }},
    };
    for (const Case& c : cases) {
        DriverPtr driver = create_driver(c.profile);
        const int before = dripping.received("find");
        const auto start = std::chrono::steady_clock::now();
        QueryResult result;
        EXPECT_EQ(error_of([&] { result = c.call(*driver); }), "no error") << c.what;
        EXPECT_GT(std::chrono::steady_clock::now() - start, 1s) << c.what;
        EXPECT_EQ(result.rows.text(), R"([1,"dripped"])") << c.what;
        EXPECT_EQ(dripping.received("find") - before, 1) << c.what;
    }
}

TEST_F(MongoStall, SocketTimeOutStillEndsASilentStatement) {
    DriverPtr driver =
        create_driver(profile_with_text("mongodb://127.0.0.1:" + std::to_string(server.port()) + "/?socketTimeoutMS=500"));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NE(error_of([&] { driver->execute_query(R"({"find":"c"})", std::nullopt); }), "no error");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // libmongoc reads once more after a time-out of its own (retryReads), as the connection text allows.
    EXPECT_EQ(server.received("find"), 2);
}

// The server works through every document before it answers anything.
TEST_F(MongoStall, FieldOperationsWaitForTheServer) {
    ScriptedMongo slow([](const MongoCommand& command) {
        if (command.name != "update") return MongoAnswer::never();
        MongoAnswer answer = MongoAnswer::of(BCON_NEW("n", BCON_INT32(3), "nModified", BCON_INT32(3), "ok", BCON_DOUBLE(1)));
        answer.delay = 1500ms;
        return answer;
    });
    DriverPtr driver = create_driver(stalled_profile(slow.port()));
    struct Case {
        const char* what;
        std::function<void()> call;
    };
    const std::vector<Case> cases = {
        {"drop_column", [&] { driver->drop_column("app", "c", "a"); }},
        {"rename_column", [&] { driver->rename_column("app", "c", "a", "b"); }},
    };
    for (const Case& c : cases) {
        const int before = slow.received("update");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of(c.call), "no error") << c.what;
        EXPECT_GT(std::chrono::steady_clock::now() - start, 1400ms) << c.what;
        EXPECT_EQ(slow.received("update") - before, 1) << c.what;
    }
}

// A member that answers a call as no longer primary, or shutting down, is
// unknown to libmongoc until its monitor checks it again, at least half a
// second later. A disconnect within that time ends the monitors, so nothing
// finds the member again; the pool's end must not wait for it to be found
// (here 5 s of server selection; 30 s by default).
TEST_F(MongoStall, DisconnectEndsPromptlyWhileAnErrorLeavesTheServerUnknown) {
    struct Case {
        const char* what;
        const char* command;  // what the server refuses
        std::int32_t code;
        const char* code_name;
        std::function<void(DatabaseDriver&)> call;
    };
    const Case cases[] = {
        {"insert_row, not writable primary", "insert", 10107, "NotWritablePrimary",
         [](DatabaseDriver& d) { d.insert_row("app", "c", Json{{"a", 1}}); }},
        {"get_rows, neither primary nor secondary", "find", 13436, "NotPrimaryOrSecondary",
         [](DatabaseDriver& d) { d.get_rows("app", "c", 10, 0, {}); }},
        {"delete_row, shutting down", "delete", 91, "ShutdownInProgress",
         [](DatabaseDriver& d) { d.delete_row("app", "c", Json{{"_id", 1}}); }},
    };
    for (const Case& c : cases) {
        ScriptedMongo member([&](const MongoCommand& command) {
            if (command.name != c.command) return MongoAnswer::of(BCON_NEW("ok", BCON_DOUBLE(1)));
            return MongoAnswer::of(BCON_NEW("ok", BCON_DOUBLE(0), "errmsg", BCON_UTF8("not now"), "code",
                                            BCON_INT32(c.code), "codeName", BCON_UTF8(c.code_name)));
        });
        member.act_as_replica_set();  // a member with sessions, which the pool's end would close
        DriverPtr driver = create_driver(profile_with_text("mongodb://127.0.0.1:" + std::to_string(member.port()) +
                                                           "/app?replicaSet=rs0&serverSelectionTimeoutMS=5000"));
        EXPECT_EQ(error_of([&] { c.call(*driver); }), "Database error: not now") << c.what;
        const auto start = std::chrono::steady_clock::now();
        driver->interrupt();
        driver.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.what;
    }
}

// One client in the pool, held by a ping that waits for a server that never
// finishes its handshake; a second call waits for that client.
TEST_F(MongoStall, InterruptEndsAWaitForAPooledClient) {
    ScriptedMongo silent([](const MongoCommand&) { return MongoAnswer::never(); }, false);
    DriverPtr driver = create_driver(profile_with_text("mongodb://127.0.0.1:" + std::to_string(silent.port()) +
                                                       "/?maxPoolSize=1&serverSelectionTimeoutMS=3000"
                                                       "&connectTimeoutMS=300"));
    auto holder = std::async(std::launch::async, [&] { return error_of([&] { driver->ping(); }); });
    std::this_thread::sleep_for(300ms);
    auto waiter = std::async(std::launch::async, [&] { return error_of([&] { driver->list_tables("app"); }); });
    ASSERT_EQ(waiter.wait_for(300ms), std::future_status::timeout);

    const std::string disconnected = "Database error: The connection was closed by disconnect";
    const auto start = std::chrono::steady_clock::now();
    driver->interrupt();
    ASSERT_EQ(waiter.wait_for(1s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
    EXPECT_EQ(waiter.get(), disconnected);
    ASSERT_EQ(holder.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(holder.get(), disconnected);
}
