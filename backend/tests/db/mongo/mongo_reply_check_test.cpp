// What a hostile or broken server sends where libmongoc does not look:
// to its monitors, in the handshake, as the wrong kind of answer, or as one
// answer too many. Each is refused; the process lives and the next call is
// answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "call_error.hpp"
#include "commands/driver_factory.hpp"
#include "mongo_wire.hpp"
#include "scripted_mongo.hpp"

using namespace qdb;
using namespace qdb::test;
using namespace qdb::test::wire;
using namespace std::chrono_literals;

namespace {

const std::string kRefused = "Database error: Malformed reply from the server: ";
const std::string kPageText = R"([2,"framed"])";

std::string find_reply(std::int64_t id = 0, const char* name = "framed", std::int32_t key = 2) {
    std::vector<mongo::Bson> docs;
    docs.emplace_back(BCON_NEW("_id", BCON_INT32(key), "name", BCON_UTF8(name)));
    return bytes_of(cursor_reply("app.c", "firstBatch", docs, id));
}

// A hello of the kind that makes libmongoc's monitor stream.
std::string hello_doc() {
    bson_oid_t process;
    bson_oid_init_from_string(&process, "65a000000000000000000001");
    return bytes_of(BCON_NEW("isWritablePrimary", BCON_BOOL(true), "maxWireVersion", BCON_INT32(21),
                             "minWireVersion", BCON_INT32(0), "topologyVersion", "{", "processId",
                             BCON_OID(&process), "counter", BCON_INT64(0), "}", "ok", BCON_DOUBLE(1)));
}

// Sound answers to what the driver's calls send.
MongoAnswer usual(const MongoCommand& command) {
    if (command.name == "find") return MongoAnswer::raw(op_msg(0, body(find_reply())));
    if (command.name == "getMore") {
        bson_t* reply = cursor_reply("app.c", "nextBatch", {}, 0);
        return MongoAnswer::of(reply);
    }
    if (command.name == "listCollections") {
        std::vector<mongo::Bson> docs;
        docs.emplace_back(BCON_NEW("name", BCON_UTF8("c"), "type", BCON_UTF8("collection")));
        return MongoAnswer::of(cursor_reply("app.$cmd.listCollections", "firstBatch", docs));
    }
    if (command.name == "listDatabases")
        return MongoAnswer::of(BCON_NEW("databases", "[", "{", "name", BCON_UTF8("app"), "}", "]", "ok",
                                        BCON_DOUBLE(1)));
    return MongoAnswer::of(BCON_NEW("ok", BCON_DOUBLE(1)));
}

ConnectionConfig checked_profile(std::uint16_t port) {
    ConnectionConfig c;
    c.id = "mongo-reply-check";
    c.name = "mongo reply check";
    c.driver = DriverType::MongoDb;
    c.host = "127.0.0.1";
    c.port = port;
    c.database = "app";
    return c;
}

class MongoReplyCheck : public ::testing::Test {
protected:
    void SetUp() override { set_answer_bound(2s); }
    void TearDown() override { set_answer_bound(30s); }
};

// What reaches the monitors and the handshakes: the nth hello received
// (over all connections), or the nth streamed to the monitor, is `reply`.
struct HelloCase {
    const char* name;
    bool streamed;
    int nth;
    std::function<std::string()> reply;
};

std::ostream& operator<<(std::ostream& out, const HelloCase& c) { return out << c.name; }

const HelloCase kHelloCases[] = {
    // The monitor's stream: a reply shorter than its body, and one of the old kind.
    {"StreamedHelloShorterThanItsBody", true, 3, [] { return op_msg(1u << 1, body(hello_doc()), 30); }},
    {"OpReplyAnsweringAStreamedHello", true, 3, [] { return op_reply(hello_doc()); }},
    // The monitor's own handshake, the first hello of all.
    {"MonitorHandshakeOfFourBytes", false, 1, [] { return le(4); }},
    {"MonitorHandshakeOfAnOpMsg", false, 1, [] { return op_msg(0, body(hello_doc())); }},
    // The handshake of the call's own connection.
    {"HandshakeAnnouncingADocumentItLacks", false, 2, [] { return op_reply("", 1); }},
    {"HandshakeOfTwoDocumentsAnnouncingOne", false, 2, [] { return op_reply(hello_doc() + hello_doc(), 1); }},
    {"HandshakeShorterThanItsHeader", false, 2, [] { return message(kOpReply, std::string(10, '\0')); }},
    {"HandshakeDocumentPastTheEnd", false, 2, [] { return op_reply(oversized(hello_doc(), 8)); }},
};

class MongoHelloCheck : public ::testing::TestWithParam<HelloCase> {
protected:
    void SetUp() override { set_answer_bound(2s); }
    void TearDown() override { set_answer_bound(30s); }
};

}  // namespace

TEST_P(MongoHelloCheck, TheProcessLivesAndTheNextCallIsAnswered) {
    const HelloCase& c = GetParam();
    std::atomic<int> hellos{0};
    ScriptedMongo server(usual);
    if (c.streamed) {
        server.stream_hellos(100ms, [&](int n) -> std::optional<MongoAnswer> {
            if (n == c.nth) return MongoAnswer::raw(c.reply());
            return std::nullopt;
        });
    } else {
        server.script_hellos([&](const MongoCommand&, int n) -> std::optional<MongoAnswer> {
            hellos = n;
            if (n == c.nth) return MongoAnswer::raw(c.reply());
            return std::nullopt;
        });
    }
    const auto sent = [&] { return (c.streamed ? server.streamed() : hellos.load()) >= c.nth; };
    DriverPtr driver = create_driver(checked_profile(server.port()));
    error_of([&] { driver->ping(); });  // it may fail, where the shape met the call's own connection
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!sent() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(sent());
    std::this_thread::sleep_for(300ms);  // the monitor reads it, and checks again
    QueryResult rows;
    EXPECT_EQ(error_of([&] { rows = driver->get_rows("app", "c", 10, 0, {}); }), "no error");
    EXPECT_EQ(rows.rows.text(), kPageText);
}

INSTANTIATE_TEST_SUITE_P(Hellos, MongoHelloCheck, ::testing::ValuesIn(kHelloCases),
                         [](const auto& row) { return std::string(row.param.name); });

namespace {

void read_page(DatabaseDriver& d) { d.get_rows("app", "c", 10, 0, {}); }
void read_databases(DatabaseDriver& d) { d.list_databases(); }
std::string op_reply_of() { return op_reply(bytes_of(BCON_NEW("ok", BCON_DOUBLE(1)))); }

// An answer the call cannot take, to one command.
struct AnswerCase {
    const char* name;
    const char* command;  // the command answered so
    std::function<void(DatabaseDriver&)> call;
    std::function<std::string()> reply;
    const char* fault;
};

std::ostream& operator<<(std::ostream& out, const AnswerCase& c) { return out << c.name; }

// An OP_REPLY answering an OP_MSG (libmongoc reads the sections of whatever
// came), and fields that libmongoc asserts on.
const AnswerCase kAnswerCases[] = {
    {"OpReplyToFind", "find", read_page, op_reply_of, "an OP_REPLY answering an OP_MSG"},
    {"OpReplyToGetMore", "getMore", read_page, op_reply_of, "an OP_REPLY answering an OP_MSG"},
    {"OpReplyToPing", "ping", [](DatabaseDriver& d) { d.ping(); }, op_reply_of, "an OP_REPLY answering an OP_MSG"},
    {"OpReplyToListCollections", "listCollections", [](DatabaseDriver& d) { d.list_tables("app"); }, op_reply_of,
     "an OP_REPLY answering an OP_MSG"},
    {"OpReplyToListDatabases", "listDatabases", read_databases, op_reply_of, "an OP_REPLY answering an OP_MSG"},
    {"ListDatabasesWithABitFlipped", "listDatabases", read_databases,
     [] {
         std::string doc = bytes_of(BCON_NEW("databases", "[", "{", "name", BCON_UTF8("app"), "}", "]", "ok",
                                             BCON_DOUBLE(1)));
         doc[doc.find("name") - 1] ^= 1;  // a string's type byte, now a document's
         return op_msg(0, body(doc));
     },
     "not sound BSON"},
    {"ListDatabasesOfANumber", "listDatabases", read_databases,
     [] {
         return op_msg(0, body(bytes_of(BCON_NEW("databases", "[", BCON_INT32(1), "]", "ok", BCON_DOUBLE(1)))));
     },
     "a databases array holding other than documents"},
    {"ErrorLabelsNotAnArray", "insert", [](DatabaseDriver& d) { d.insert_row("app", "c", Json{{"a", 1}}); },
     [] {
         return op_msg(0, body(bytes_of(BCON_NEW("ok", BCON_DOUBLE(0), "errmsg", BCON_UTF8("no"), "code",
                                                 BCON_INT32(2), "errorLabels", BCON_UTF8("x")))));
     },
     "errorLabels that are not an array"},
    {"WriteConcernErrorNotADocument", "listDatabases", read_databases,
     [] {
         return op_msg(0, body(bytes_of(BCON_NEW("databases", "[", "]", "writeConcernError", BCON_INT32(0), "ok",
                                                 BCON_DOUBLE(1)))));
     },
     "a writeConcernError that is not a document"},
    {"GetMoreNsNotAString", "getMore", read_page,
     [] {
         return op_msg(0, body(bytes_of(BCON_NEW("cursor", "{", "nextBatch", "[", "]", "id", BCON_INT64(0), "ns",
                                                 BCON_INT32(1), "}", "ok", BCON_DOUBLE(1)))));
     },
     "ns is not a string"},
};

class MongoAnswerCheck : public ::testing::TestWithParam<AnswerCase> {
protected:
    void SetUp() override { set_answer_bound(2s); }
    void TearDown() override { set_answer_bound(30s); }
};

}  // namespace

TEST_P(MongoAnswerCheck, FailsItsCallAndTheNextIsAnswered) {
    const AnswerCase& c = GetParam();
    std::atomic<bool> armed{true};
    const std::string wanted = c.command;
    ScriptedMongo server([&](const MongoCommand& command) {
        if (armed && command.name == wanted) return MongoAnswer::raw(c.reply());
        // A cursor left open, so that the page asks for more.
        if (wanted == "getMore" && command.name == "find") return MongoAnswer::raw(op_msg(0, body(find_reply(42))));
        return usual(command);
    });
    DriverPtr driver = create_driver(checked_profile(server.port()));
    const std::string error = error_of([&] { c.call(*driver); });
    EXPECT_EQ(error.rfind(kRefused, 0), 0u) << error;
    EXPECT_NE(error.find(c.fault), std::string::npos) << error;
    armed = false;
    EXPECT_EQ(error_of([&] { c.call(*driver); }), "no error");
}

INSTANTIATE_TEST_SUITE_P(Answers, MongoAnswerCheck, ::testing::ValuesIn(kAnswerCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Two replies in one write: the second answers nothing, and must not answer the next call.
TEST_F(MongoReplyCheck, AReplyNoRequestAskedForAnswersNoCall) {
    std::atomic<int> finds{0};
    ScriptedMongo server([&](const MongoCommand& command) {
        if (command.name != "find") return usual(command);
        if (finds++ > 0) return usual(command);
        const std::string stale = op_msg(0, body(find_reply(0, "stale", 99)));
        return MongoAnswer::raw(op_msg(0, body(find_reply())) + stale);
    });
    DriverPtr driver = create_driver(checked_profile(server.port()));
    for (int call = 0; call < 3; ++call) {
        QueryResult rows;
        EXPECT_EQ(error_of([&] { rows = driver->get_rows("app", "c", 10, 0, {}); }), "no error") << call;
        EXPECT_EQ(rows.rows.text(), kPageText) << call;
    }
}
