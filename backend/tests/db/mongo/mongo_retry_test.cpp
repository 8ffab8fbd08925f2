// What libmongoc sends again: a single-document write whose connection was
// lost goes once more, under the same transaction number, so the server
// applies it once; a read goes once more too, unless the connection text
// says otherwise; and a call the server left unanswered for the answer
// bound is not sent again, so that bound holds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "call_error.hpp"
#include "commands/driver_factory.hpp"
#include "mongo_wire.hpp"
#include "scripted_mongo.hpp"

using namespace qdb;
using namespace qdb::test;
using namespace std::chrono_literals;

namespace {

ConnectionConfig profile_for(std::uint16_t port, const std::string& options = "") {
    ConnectionConfig c;
    c.id = "mongo-retry";
    c.name = "mongo retry";
    c.driver = DriverType::MongoDb;
    c.connectionString = "mongodb://127.0.0.1:" + std::to_string(port) + "/" + options;
    c.database = "app";
    return c;
}

bool is_write(const std::string& name) { return name == "insert" || name == "update" || name == "delete"; }

// Answers every command, but drops the connection under the first write (or
// the first find, with `drop_find`) before answering it. It keeps the
// transaction number each write came with ("none" without one).
class DropsFirst {
public:
    explicit DropsFirst(bool drop_find = false) : m_drop_find(drop_find) {}

    MongoAnswer operator()(const MongoCommand& command) {
        const std::lock_guard lock(m_mutex);
        const bool dropped = is_write(command.name) || (m_drop_find && command.name == "find");
        if (is_write(command.name)) {
            bson_iter_t txn;
            m_txn_numbers.push_back(bson_iter_init_find(&txn, command.doc, "txnNumber")
                                        ? std::to_string(bson_iter_as_int64(&txn))
                                        : "none");
        }
        if (dropped && m_dropped++ == 0) return MongoAnswer::close();
        if (command.name == "find") {
            std::vector<mongo::Bson> docs;
            docs.emplace_back(BCON_NEW("_id", BCON_INT32(1), "name", BCON_UTF8("stored")));
            return MongoAnswer::of(cursor_reply("app.c", "firstBatch", docs));
        }
        if (is_write(command.name))
            return MongoAnswer::of(BCON_NEW("n", BCON_INT32(1), "nModified", BCON_INT32(1), "ok", BCON_DOUBLE(1)));
        return MongoAnswer::of(BCON_NEW("ok", BCON_DOUBLE(1)));
    }

    std::vector<std::string> txn_numbers() const {
        const std::lock_guard lock(m_mutex);
        return m_txn_numbers;
    }

private:
    bool m_drop_find;
    mutable std::mutex m_mutex;
    int m_dropped = 0;
    std::vector<std::string> m_txn_numbers;
};

struct Write {
    const char* what;
    const char* command;  // what the server sees
    std::function<void(DatabaseDriver&)> call;
};

const std::vector<Write>& single_document_writes() {
    static const std::vector<Write> writes = {
        {"insert_row", "insert", [](DatabaseDriver& d) { d.insert_row("app", "c", Json{{"name", "new"}}); }},
        {"update_row", "update",
         [](DatabaseDriver& d) { d.update_row("app", "c", Json{{"_id", 1}}, Json{{"name", "edited"}}); }},
        {"delete_row", "delete", [](DatabaseDriver& d) { d.delete_row("app", "c", Json{{"_id", 1}}); }},
        {"replace_document", "update",
         [](DatabaseDriver& d) { d.replace_document("app", "c", Json{{"_id", 1}}, Json{{"_id", 1}, {"name", "whole"}}); }},
    };
    return writes;
}

class MongoRetry : public ::testing::Test {
protected:
    void SetUp() override { set_answer_bound(500ms); }
    void TearDown() override { set_answer_bound(30s); }
};

}  // namespace

TEST_F(MongoRetry, AWriteWhoseConnectionWasLostIsSentOnceMoreUnderItsTransactionNumber) {
    for (const Write& w : single_document_writes()) {
        auto script = std::make_shared<DropsFirst>();
        ScriptedMongo server([script](const MongoCommand& c) { return (*script)(c); });
        server.act_as_replica_set();
        DriverPtr driver = create_driver(profile_for(server.port()));
        EXPECT_EQ(error_of([&] { w.call(*driver); }), "no error") << w.what;
        EXPECT_EQ(server.received(w.command), 2) << w.what;
        const std::vector<std::string> txn = script->txn_numbers();
        ASSERT_EQ(txn.size(), 2u) << w.what;
        EXPECT_NE(txn[0], "none") << w.what;
        EXPECT_EQ(txn[0], txn[1]) << w.what;
    }
}

TEST_F(MongoRetry, TheConnectionTextDecides) {
    struct Case {
        const char* what;
        std::string options;
        bool drop_find;
        const char* command;
        std::function<void(DatabaseDriver&)> call;
        int sent;  // how often the server saw the command
    };
    const auto page = [](DatabaseDriver& d) { d.get_rows("app", "c", 100, 0, {}); };
    const auto statement = [](DatabaseDriver& d) { d.execute_query(R"({"find":"c","filter":{}})", std::nullopt); };
    const std::vector<Case> cases = {
        {"a write with retryWrites=false", "?retryWrites=false", false, "delete",
         [](DatabaseDriver& d) { d.delete_row("app", "c", Json{{"_id", 1}}); }, 1},
        {"a page", "", true, "find", page, 2},
        {"a statement", "", true, "find", statement, 2},
        {"a page with retryReads=false", "?retryReads=false", true, "find", page, 1},
        {"a statement with retryReads=false", "?retryReads=false", true, "find", statement, 1},
    };
    for (const Case& c : cases) {
        auto script = std::make_shared<DropsFirst>(c.drop_find);
        ScriptedMongo server([script](const MongoCommand& command) { return (*script)(command); });
        server.act_as_replica_set();
        DriverPtr driver = create_driver(profile_for(server.port(), c.options));
        const std::string error = error_of([&] { c.call(*driver); });
        EXPECT_EQ(error == "no error", c.sent == 2) << c.what << ": " << error;
        EXPECT_EQ(server.received(c.command), c.sent) << c.what;
    }
}

// A read left unanswered for the bound is not sent again: nothing goes out
// for a call once its bound ran out.
TEST_F(MongoRetry, AReadLeftUnansweredForTheBoundIsNotSentAgain) {
    ScriptedMongo server([](const MongoCommand& c) {
        if (c.name == "find") return MongoAnswer::never();
        return DropsFirst()(c);
    });
    server.act_as_replica_set();
    DriverPtr driver = create_driver(profile_for(server.port()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { driver->get_rows("app", "c", 100, 0, {}); }),
              "Database error: The server did not answer within 500 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(server.received("find"), 1);
    EXPECT_EQ(error_of([&] { driver->ping(); }), "no error");
}

// A write refused as malformed and sent again reports what ended it: here
// the server's own refusal of the retried write.
TEST_F(MongoRetry, ARetriedWriteReportsWhatEndedIt) {
    std::atomic<int> inserts{0};
    ScriptedMongo server([&](const MongoCommand& c) {
        if (c.name != "insert") return DropsFirst()(c);
        if (inserts++ == 0) return MongoAnswer::raw(wire::op_reply(wire::bytes_of(BCON_NEW("ok", BCON_DOUBLE(1)))));
        return MongoAnswer::of(BCON_NEW("n", BCON_INT32(0), "writeErrors", "[", "{", "index", BCON_INT32(0), "code",
                                        BCON_INT32(11000), "errmsg",
                                        BCON_UTF8("E11000 duplicate key error collection: app.c"), "}", "]", "ok",
                                        BCON_DOUBLE(1)));
    });
    server.act_as_replica_set();
    DriverPtr driver = create_driver(profile_for(server.port()));
    const std::string error = error_of([&] { driver->insert_row("app", "c", Json{{"_id", 1}}); });
    EXPECT_NE(error.find("E11000 duplicate key error"), std::string::npos) << error;
    EXPECT_EQ(error.find("Malformed"), std::string::npos) << error;
    EXPECT_EQ(inserts.load(), 2);
}

TEST_F(MongoRetry, AWriteLeftUnansweredForTheBoundIsNotSentAgain) {
    for (const Write& w : single_document_writes()) {
        ScriptedMongo server([](const MongoCommand& c) {
            if (!is_write(c.name)) return DropsFirst()(c);  // find answers
            return MongoAnswer::never();
        });
        server.act_as_replica_set();
        DriverPtr driver = create_driver(profile_for(server.port()));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of([&] { w.call(*driver); }), "Database error: The server did not answer within 500 ms")
            << w.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << w.what;
        EXPECT_EQ(server.received(w.command), 1) << w.what;
        // The server is still the one to use.
        const auto next = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of([&] { driver->ping(); }), "no error") << w.what;
        std::printf("%s: refused after %lld ms, the next ping took %lld ms\n", w.what,
                    static_cast<long long>((next - start) / 1ms),
                    static_cast<long long>((std::chrono::steady_clock::now() - next) / 1ms));
    }
}
