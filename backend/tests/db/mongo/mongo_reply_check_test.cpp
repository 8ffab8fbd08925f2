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

// What reaches the monitors and the handshakes: `arm` sets the server up;
// `sent` tells when its shape went out.
struct HelloCase {
    const char* name;
    std::function<void(ScriptedMongo&)> arm;
    std::function<bool(const ScriptedMongo&)> sent;
};

}  // namespace

TEST_F(MongoReplyCheck, MonitorsAndHandshakesLiveThroughWhatTheServerSends) {
    std::atomic<int> hellos{0};
    const auto nth_hello = [&](int nth, std::string reply) {
        return [&hellos, nth, reply](ScriptedMongo& server) {
            server.script_hellos([&hellos, nth, reply](const MongoCommand&, int n) -> std::optional<MongoAnswer> {
                hellos = n;
                if (n == nth) return MongoAnswer::raw(reply);
                return std::nullopt;
            });
        };
    };
    const auto nth_streamed = [](int nth, std::string reply) {
        return [nth, reply](ScriptedMongo& server) {
            server.stream_hellos(100ms, [nth, reply](int n) -> std::optional<MongoAnswer> {
                if (n == nth) return MongoAnswer::raw(reply);
                return std::nullopt;
            });
        };
    };
    const auto streamed_past = [](int nth) { return [nth](const ScriptedMongo& s) { return s.streamed() >= nth; }; };
    const auto hello_past = [&](int nth) { return [&hellos, nth](const ScriptedMongo&) { return hellos >= nth; }; };
    const HelloCase cases[] = {
        // The monitor's stream: a reply shorter than its body, and one of the old kind.
        {"StreamedHelloShorterThanItsBody", nth_streamed(3, op_msg(1u << 1, body(hello_doc()), 30)),
         streamed_past(3)},
        {"OpReplyAnsweringAStreamedHello", nth_streamed(3, op_reply(hello_doc())), streamed_past(3)},
        // The monitor's own handshake, the first hello of all.
        {"MonitorHandshakeOfFourBytes", nth_hello(1, le(4)), hello_past(1)},
        {"MonitorHandshakeOfAnOpMsg", nth_hello(1, op_msg(0, body(hello_doc()))), hello_past(1)},
        // The handshake of the call's own connection.
        {"HandshakeAnnouncingADocumentItLacks", nth_hello(2, op_reply("", 1)), hello_past(2)},
        {"HandshakeOfTwoDocumentsAnnouncingOne", nth_hello(2, op_reply(hello_doc() + hello_doc(), 1)), hello_past(2)},
        {"HandshakeShorterThanItsHeader", nth_hello(2, message(kOpReply, std::string(10, '\0'))), hello_past(2)},
        {"HandshakeDocumentPastTheEnd", nth_hello(2, op_reply(oversized(hello_doc(), 8))), hello_past(2)},
    };
    for (const HelloCase& c : cases) {
        SCOPED_TRACE(c.name);
        hellos = 0;
        ScriptedMongo server(usual);
        c.arm(server);
        DriverPtr driver = create_driver(checked_profile(server.port()));
        error_of([&] { driver->ping(); });  // it may fail, where the shape met the call's own connection
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!c.sent(server) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(c.sent(server));
        std::this_thread::sleep_for(300ms);  // the monitor reads it, and checks again
        QueryResult rows;
        EXPECT_EQ(error_of([&] { rows = driver->get_rows("app", "c", 10, 0, {}); }), "no error");
        EXPECT_EQ(rows.rows.text(), kPageText);
    }
}

// Answers a call cannot take, each to one command: an OP_REPLY answering an
// OP_MSG (libmongoc reads the sections of whatever came), and fields that
// libmongoc asserts on.
TEST_F(MongoReplyCheck, AnswersTheCallCannotTakeFailIt) {
    const auto page = [](DatabaseDriver& d) { d.get_rows("app", "c", 10, 0, {}); };
    const auto databases = [](DatabaseDriver& d) { d.list_databases(); };
    const auto op_reply_of = [] { return op_reply(bytes_of(BCON_NEW("ok", BCON_DOUBLE(1)))); };
    struct Case {
        const char* name;
        const char* command;  // the command answered so
        std::function<void(DatabaseDriver&)> call;
        std::function<std::string()> reply;
        const char* fault;
    };
    const Case cases[] = {
        {"OpReplyToFind", "find", page, op_reply_of, "an OP_REPLY answering an OP_MSG"},
        {"OpReplyToGetMore", "getMore", page, op_reply_of, "an OP_REPLY answering an OP_MSG"},
        {"OpReplyToPing", "ping", [](DatabaseDriver& d) { d.ping(); }, op_reply_of, "an OP_REPLY answering an OP_MSG"},
        {"OpReplyToListCollections", "listCollections", [](DatabaseDriver& d) { d.list_tables("app"); }, op_reply_of,
         "an OP_REPLY answering an OP_MSG"},
        {"OpReplyToListDatabases", "listDatabases", databases, op_reply_of, "an OP_REPLY answering an OP_MSG"},
        {"ListDatabasesWithABitFlipped", "listDatabases", databases,
         [] {
             std::string doc = bytes_of(BCON_NEW("databases", "[", "{", "name", BCON_UTF8("app"), "}", "]", "ok",
                                                 BCON_DOUBLE(1)));
             doc[doc.find("name") - 1] ^= 1;  // a string's type byte, now a document's
             return op_msg(0, body(doc));
         },
         "not sound BSON"},
        {"ListDatabasesOfANumber", "listDatabases", databases,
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
        {"WriteConcernErrorNotADocument", "listDatabases", databases,
         [] {
             return op_msg(0, body(bytes_of(BCON_NEW("databases", "[", "]", "writeConcernError", BCON_INT32(0), "ok",
                                                     BCON_DOUBLE(1)))));
         },
         "a writeConcernError that is not a document"},
        {"GetMoreNsNotAString", "getMore", page,
         [] {
             return op_msg(0, body(bytes_of(BCON_NEW("cursor", "{", "nextBatch", "[", "]", "id", BCON_INT64(0), "ns",
                                                     BCON_INT32(1), "}", "ok", BCON_DOUBLE(1)))));
         },
         "ns is not a string"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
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
}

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
