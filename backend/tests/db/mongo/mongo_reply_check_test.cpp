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
using namespace std::string_literals;

namespace {

const std::string kRefused = "Database error: Malformed reply from the server: ";
const std::string kPageText = R"([2,"framed"])";

std::string find_reply(std::int64_t id = 0, const char* name = "framed", std::int32_t key = 2) {
    std::vector<mongo::Bson> docs;
    docs.emplace_back(BCON_NEW("_id", BCON_INT32(key), "name", BCON_UTF8(name)));
    return bytes_of(cursor_reply("app.c", "firstBatch", docs, id));
}

// A hello of the kind that makes libmongoc's monitor stream; of `ok` 0, a refusal.
std::string hello_doc(double ok = 1) {
    bson_oid_t process;
    bson_oid_init_from_string(&process, "65a000000000000000000001");
    return bytes_of(BCON_NEW("isWritablePrimary", BCON_BOOL(true), "maxWireVersion", BCON_INT32(21),
                             "minWireVersion", BCON_INT32(0), "topologyVersion", "{", "processId",
                             BCON_OID(&process), "counter", BCON_INT64(0), "}", "ok", BCON_DOUBLE(ok)));
}

// BSON put together by hand, for what libbson would not write.
std::string element(char type, const std::string& name, const std::string& value) {
    return type + name + '\0' + value;
}
std::string document_of(const std::vector<std::string>& elements) {
    std::string inside;
    for (const std::string& e : elements) inside += e;
    return le(static_cast<std::int32_t>(4 + inside.size() + 1)) + inside + '\0';
}
std::string string_value(const std::string& text) {
    return le(static_cast<std::int32_t>(text.size() + 1)) + text + '\0';
}
const std::string kOne = element('\x01', "ok", "\0\0\0\0\0\0\xf0\x3f"s);
// `doc` with `field` added at its end.
std::string with_field(std::string doc, const std::string& field) {
    doc.insert(doc.size() - 1, field);
    doc.replace(0, 4, le(static_cast<std::int32_t>(doc.size())));
    return doc;
}
// {"_id": 1} and ["a"] whose last byte is 1, not 0.
const std::string kUnended = "\x0e\0\0\0\x10_id\0\x01\0\0\0\x01"s;
const std::string kUnendedArray = "\x0e\0\0\0\x02" "0\0\x02\0\0\0a\0\x01"s;

// A find's answer whose first batch holds `entries` as they stand.
std::string find_reply_of(const std::vector<std::string>& entries) {
    const std::string cursor =
        document_of({element('\x04', "firstBatch", document_of(entries)), element('\x12', "id", std::string(8, '\0')),
                     element('\x02', "ns", string_value("app.c"))});
    return document_of({element('\x03', "cursor", cursor), kOne});
}
std::string entry(std::size_t i, char type, const std::string& value) {
    return element(type, std::to_string(i), value);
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
    // One document written, matched or deleted.
    if (command.name == "insert" || command.name == "update" || command.name == "delete")
        return MongoAnswer::of(BCON_NEW("n", BCON_INT32(1), "nModified", BCON_INT32(1), "ok", BCON_DOUBLE(1)));
    // A MONGODB-CR log-in.
    if (command.name == "getnonce") return MongoAnswer::of(BCON_NEW("nonce", BCON_UTF8("2375531c32080ae8"), "ok", BCON_DOUBLE(1)));
    // A SASL PLAIN log-in, done at its first step.
    if (command.name == "saslStart")
        return MongoAnswer::of(BCON_NEW("conversationId", BCON_INT32(1), "done", BCON_BOOL(true), "payload",
                                        BCON_BIN(BSON_SUBTYPE_BINARY, reinterpret_cast<const std::uint8_t*>(""), 0),
                                        "ok", BCON_DOUBLE(1)));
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
    std::function<std::string(std::uint16_t port)> reply;
    bool replica_set = false;  // the connection text names the set; the server answers as its primary
    bool two_seeds = false;    // the connection text names the server twice instead, by two names
    // Where the call's own handshake meets the shape: what its refusal names.
    const char* fault = nullptr;
    // The connection text names a user, who logs in with SASL PLAIN (the
    // scripted server speaks no SCRAM); libmongoc reads a log-in's answer
    // from the hello then, whatever the mechanism.
    bool with_user = false;
};

// The hello of a one-member replica set's primary at `port`, with `field`
// added; `hosts`, when given, is its hosts array as it stands.
std::string set_hello(std::uint16_t port, const std::string& field, const std::string& hosts = "") {
    const std::string me = "127.0.0.1:" + std::to_string(port);
    bson_oid_t process;
    bson_oid_init_from_string(&process, "65a000000000000000000001");
    const std::string names = hosts.empty() ? document_of({entry(0, '\x02', string_value(me))}) : hosts;
    return with_field(
        with_field(bytes_of(BCON_NEW("isWritablePrimary", BCON_BOOL(true), "maxWireVersion", BCON_INT32(21),
                                     "minWireVersion", BCON_INT32(0), "setName", BCON_UTF8("rs0"), "me",
                                     BCON_UTF8(me.c_str()), "primary", BCON_UTF8(me.c_str()), "setVersion",
                                     BCON_INT32(1), "logicalSessionTimeoutMinutes", BCON_INT32(30), "topologyVersion",
                                     "{", "processId", BCON_OID(&process), "counter", BCON_INT64(0), "}", "ok",
                                     BCON_DOUBLE(1))),
                   element('\x04', "hosts", names)),
        field);
}
const std::string kCodeZero = element('\x10', "code", le(0));

std::ostream& operator<<(std::ostream& out, const HelloCase& c) { return out << c.name; }

const HelloCase kHelloCases[] = {
    // The monitor's stream: a reply shorter than its body, and one of the old kind.
    {"StreamedHelloShorterThanItsBody", true, 3, [](auto) { return op_msg(1u << 1, body(hello_doc()), 30); }},
    {"OpReplyAnsweringAStreamedHello", true, 3, [](auto) { return op_reply(hello_doc()); }},
    // The monitor's own handshake, the first hello of all.
    {"MonitorHandshakeOfFourBytes", false, 1, [](auto) { return le(4); }},
    {"MonitorHandshakeOfAnOpMsg", false, 1, [](auto) { return op_msg(0, body(hello_doc())); }},
    // The handshake of the call's own connection.
    {"HandshakeAnnouncingADocumentItLacks", false, 2, [](auto) { return op_reply("", 1); }},
    {"HandshakeOfTwoDocumentsAnnouncingOne", false, 2, [](auto) { return op_reply(hello_doc() + hello_doc(), 1); }},
    {"HandshakeShorterThanItsHeader", false, 2, [](auto) { return message(kOpReply, std::string(10, '\0')); }},
    {"HandshakeDocumentPastTheEnd", false, 2, [](auto) { return op_reply(oversized(hello_doc(), 8)); }},
    // An error code of 0, which libmongoc asserts is not: the call's
    // handshake reads it whatever its ok, the monitor where ok is 0.
    {"MonitorHandshakeWithCodeZero", false, 1, [](auto) { return op_reply(with_field(hello_doc(0), kCodeZero)); }},
    {"HandshakeWithCodeZero", false, 2, [](auto) { return op_reply(with_field(hello_doc(), kCodeZero)); }},
    {"StreamedHelloWithCodeZero", true, 3,
     [](auto) { return op_msg(1u << 1, body(with_field(hello_doc(0), kCodeZero))); }},
    // A member list whose array does not end in its zero byte.
    {"HandshakeHostsWithoutTheirEnd", false, 2,
     [](auto) { return op_reply(with_field(hello_doc(), element('\x04', "hosts", kUnendedArray))); }},
    {"StreamedHostsWithoutTheirEnd", true, 3,
     [](auto) { return op_msg(1u << 1, body(with_field(hello_doc(), element('\x04', "hosts", kUnendedArray)))); }},
    // Of a replica set: member lists holding other than names.
    {"SetPassivesOfABoolean", false, 1,
     [](std::uint16_t port) {
         return op_reply(set_hello(port, element('\x04', "passives", document_of({entry(0, '\x08', "\x01"s)}))));
     },
     true},
    {"SetHostsOfAnInt64", false, 2,
     [](std::uint16_t port) { return op_reply(set_hello(port, "", document_of({entry(0, '\x12', le(7) + le(0))}))); },
     true},
    {"SetArbitersOfAnInt32", false, 2,
     [](std::uint16_t port) {
         return op_reply(set_hello(port, element('\x04', "arbiters", document_of({entry(0, '\x10', le(7))}))));
     },
     true},
    // Found by the fuzz: an empty name, where two seeds name the server.
    {"SetHostsOfAnEmptyName", false, 1,
     [](std::uint16_t port) { return op_reply(set_hello(port, "", document_of({entry(0, '\x02', string_value(""))}))); },
     true, true},
    // The call's own handshake: a speculative log-in's answer that is not a
    // document, of a user's connection, and compressors that are not names
    // (libmongoc looks for its compressor among them before every command).
    {"HandshakeSpeculativeAuthenticateOfANumber", false, 2,
     [](auto) { return op_reply(with_field(hello_doc(), element('\x10', "speculativeAuthenticate", le(1)))); }, false,
     false, "a hello whose speculativeAuthenticate is not a document", true},
    {"HandshakeCompressionOfANumber", false, 2,
     [](auto) {
         return op_reply(with_field(hello_doc(), element('\x04', "compression", document_of({entry(0, '\x10', le(1))}))));
     },
     false, false, "a hello whose compression holds other than names"},
    {"StreamedSetHostsOfAnInt64", true, 3,
     [](std::uint16_t port) {
         const std::string hosts = document_of({entry(0, '\x12', le(7) + le(0))});
         return op_msg(1u << 1, body(set_hello(port, "", hosts)));
     },
     true},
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
    if (c.replica_set) server.act_as_replica_set();
    if (c.streamed) {
        server.stream_hellos(100ms, [&](int n) -> std::optional<MongoAnswer> {
            if (n == c.nth) return MongoAnswer::raw(c.reply(server.port()));
            return std::nullopt;
        });
    } else {
        server.script_hellos([&](const MongoCommand&, int n) -> std::optional<MongoAnswer> {
            hellos = n;
            if (n == c.nth) return MongoAnswer::raw(c.reply(server.port()));
            return std::nullopt;
        });
    }
    const auto sent = [&] { return (c.streamed ? server.streamed() : hellos.load()) >= c.nth; };
    ConnectionConfig profile = checked_profile(server.port());
    const std::string port = std::to_string(server.port());
    if (c.two_seeds)
        profile.connectionString = "mongodb://127.0.0.1:" + port + ",localhost:" + port + "/app";
    else if (c.replica_set)
        profile.connectionString = "mongodb://127.0.0.1:" + port + "/app?replicaSet=rs0";
    else if (c.with_user)
        profile.connectionString = "mongodb://someone:secret@127.0.0.1:" + port + "/app?authMechanism=PLAIN";
    DriverPtr driver = create_driver(profile);
    // It may fail, where the shape met the call's own connection.
    const std::string first = error_of([&] { driver->ping(); });
    if (c.fault) {
        EXPECT_EQ(first.rfind(kRefused, 0), 0u) << first;
        EXPECT_NE(first.find(c.fault), std::string::npos) << first;
    }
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

// A handshake refused with {ok: 0}: in the server's words when it gives
// some, else in ours; the next call is answered.
TEST_F(MongoReplyCheck, ARefusedHandshakeSaysWhatHappened) {
    struct Case {
        const char* what;
        std::string hello;
        const char* error;
    };
    const Case cases[] = {
        {"no reason", bytes_of(BCON_NEW("ok", BCON_DOUBLE(0))),
         "Database error: The server refused the handshake without giving a reason"},
        {"a reason", bytes_of(BCON_NEW("ok", BCON_DOUBLE(0), "errmsg", BCON_UTF8("not now"))), "Database error: not now"},
    };
    for (const Case& c : cases) {
        ScriptedMongo server(usual);
        server.script_hellos([&](const MongoCommand&, int n) -> std::optional<MongoAnswer> {
            if (n == 2) return MongoAnswer::raw(op_reply(c.hello));
            return std::nullopt;
        });
        DriverPtr driver = create_driver(checked_profile(server.port()));
        EXPECT_EQ(error_of([&] { driver->ping(); }), c.error) << c.what;
        EXPECT_EQ(error_of([&] { driver->ping(); }), "no error") << c.what;
    }
}

namespace {

void read_page(DatabaseDriver& d) { d.get_rows("app", "c", 10, 0, {}); }
void read_databases(DatabaseDriver& d) { d.list_databases(); }
void insert_one(DatabaseDriver& d) { d.insert_row("app", "c", Json{{"a", 1}}); }
void update_one(DatabaseDriver& d) { d.update_row("app", "c", Json{{"_id", 2}}, Json{{"name", "x"}}); }
void delete_one(DatabaseDriver& d) { d.delete_row("app", "c", Json{{"_id", 2}}); }
void replace_one(DatabaseDriver& d) { d.replace_document("app", "c", Json{{"_id", 2}}, Json{{"name", "x"}}); }
void drop_field(DatabaseDriver& d) { d.drop_column("app", "c", "name"); }
// A write's answer whose error text is a number: in its writeErrors, or in its writeConcernError.
std::string write_error_reply(bool concern) {
    bson_t* reply = concern ? BCON_NEW("n", BCON_INT32(1), "writeConcernError", "{", "code", BCON_INT32(64), "errmsg",
                                       BCON_INT32(5), "}", "ok", BCON_DOUBLE(1))
                            : BCON_NEW("n", BCON_INT32(0), "writeErrors", "[", "{", "index", BCON_INT32(0), "code",
                                       BCON_INT32(11000), "errmsg", BCON_INT32(5), "}", "]", "ok", BCON_DOUBLE(1));
    return op_msg(0, body(bytes_of(reply)));
}
std::string op_reply_of() { return op_reply(bytes_of(BCON_NEW("ok", BCON_DOUBLE(1)))); }

// An answer the call cannot take, to one command.
struct AnswerCase {
    const char* name;
    const char* command;  // the command answered so
    std::function<void(DatabaseDriver&)> call;
    std::function<std::string()> reply;
    const char* fault;
    const char* user_options = nullptr;  // the connection text names a user, with these options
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
    // Nested documents that do not end in their zero byte, wherever libmongoc opens them.
    {"BatchEntryWithoutItsEnd", "find", read_page, [] { return op_msg(0, body(find_reply_of({entry(0, '\x03', kUnended)}))); },
     "does not end in a zero byte"},
    {"BatchEntryOfFiveBytesWithoutItsEnd", "find", read_page,
     [] { return op_msg(0, body(find_reply_of({entry(0, '\x03', "\x05\0\0\0\x01"s)}))); }, "does not end in a zero byte"},
    {"ListDatabasesEntryWithoutItsEnd", "listDatabases", read_databases,
     [] {
         return op_msg(0, body(document_of({element('\x04', "databases", document_of({entry(0, '\x03', kUnended)})),
                                            kOne})));
     },
     "does not end in a zero byte"},
    {"ClusterTimeWithoutItsEnd", "ping", [](DatabaseDriver& d) { d.ping(); },
     [] { return op_msg(0, body(document_of({kOne, element('\x03', "$clusterTime", kUnended)}))); },
     "does not end in a zero byte"},
    {"WriteConcernErrorWithoutItsEnd", "insert", [](DatabaseDriver& d) { d.insert_row("app", "c", Json{{"a", 1}}); },
     [] {
         return op_msg(0, body(document_of({element('\x10', "n", le(1)), element('\x03', "writeConcernError", kUnended),
                                            kOne})));
     },
     "does not end in a zero byte"},
    // Error codes that libmongoc asserts are not 0, as it cuts them to 32 bits.
    {"PingWithCodeZero", "ping", [](DatabaseDriver& d) { d.ping(); },
     [] { return op_msg(0, body(document_of({kOne, kCodeZero}))); }, "an error code of 0"},
    {"CodeOfAHalf", "ping", [](DatabaseDriver& d) { d.ping(); },
     [] { return op_msg(0, body(bytes_of(BCON_NEW("ok", BCON_DOUBLE(0), "code", BCON_DOUBLE(0.5))))); },
     "an error code of 0"},
    {"CodeOfTwoToThe32", "ping", [](DatabaseDriver& d) { d.ping(); },
     [] {
         return op_msg(0, body(bytes_of(BCON_NEW("ok", BCON_DOUBLE(0), "errmsg", BCON_UTF8("no"), "code",
                                                 BCON_INT64(std::int64_t{1} << 32)))));
     },
     "an error code of 0"},
    {"FindWithCodeZero", "find", read_page, [] { return op_msg(0, body(with_field(find_reply(), kCodeZero))); },
     "an error code of 0"},
    {"WriteConcernErrorWithCodeZero", "insert", [](DatabaseDriver& d) { d.insert_row("app", "c", Json{{"a", 1}}); },
     [] {
         return op_msg(0, body(bytes_of(BCON_NEW("n", BCON_INT32(1), "writeConcernError", "{", "code", BCON_INT32(0),
                                                 "errmsg", BCON_UTF8("w"), "}", "ok", BCON_DOUBLE(1)))));
     },
     "an error code of 0 in a writeConcernError"},
    // A batch entry that is not a document: libmongoc ends the batch there.
    {"BatchEntryOfANumber", "find", read_page,
     [] {
         return op_msg(0, body(find_reply_of({entry(0, '\x03', bytes_of(BCON_NEW("_id", BCON_INT32(1), "s", BCON_UTF8("a")))),
                                              entry(1, '\x10', le(5)),
                                              entry(2, '\x03', bytes_of(BCON_NEW("_id", BCON_INT32(3), "s", BCON_UTF8("c"))))})));
     },
     "a firstBatch holding other than documents"},
    // Error texts that libmongoc appends to its own without asking their kind.
    {"WriteErrorTextOfANumberToInsert", "insert", insert_one, [] { return write_error_reply(false); },
     "a writeErrors entry whose errmsg is not a string"},
    {"WriteErrorTextOfANumberToUpdate", "update", update_one, [] { return write_error_reply(false); },
     "a writeErrors entry whose errmsg is not a string"},
    {"WriteErrorTextOfANumberToDelete", "delete", delete_one, [] { return write_error_reply(false); },
     "a writeErrors entry whose errmsg is not a string"},
    {"WriteErrorTextOfANumberToReplace", "update", replace_one, [] { return write_error_reply(false); },
     "a writeErrors entry whose errmsg is not a string"},
    {"WriteErrorTextOfANumberToDropColumn", "update", drop_field, [] { return write_error_reply(false); },
     "a writeErrors entry whose errmsg is not a string"},
    {"WriteConcernErrorTextOfANumberToInsert", "insert", insert_one, [] { return write_error_reply(true); },
     "a writeConcernError whose errmsg is not a string"},
    {"WriteConcernErrorTextOfANumberToDropColumn", "update", drop_field, [] { return write_error_reply(true); },
     "a writeConcernError whose errmsg is not a string"},
    // The challenge of the old MONGODB-CR log-in, which libmongoc copies as a string unasked.
    {"NonceOfANumber", "getnonce", [](DatabaseDriver& d) { d.ping(); },
     [] { return op_msg(0, body(bytes_of(BCON_NEW("nonce", BCON_INT32(5), "ok", BCON_DOUBLE(1))))); },
     "a getnonce answer whose nonce is not a string", "authMechanism=MONGODB-CR"},
    // Found by the field fuzz: an open cursor that names no ns keeps the
    // database's name as its namespace, which its getMore asserts on.
    {"ListCollectionsOpenCursorWithoutNs", "listCollections", [](DatabaseDriver& d) { d.list_tables("app"); },
     [] {
         return op_msg(0, body(bytes_of(BCON_NEW("cursor", "{", "id", BCON_INT64(888), "firstBatch", "[", "{", "name",
                                                 BCON_UTF8("items"), "type", BCON_UTF8("collection"), "}", "]", "}",
                                                 "ok", BCON_DOUBLE(1)))));
     },
     "a cursor left open that names no ns"},
    // Write errors that libmongoc reads as no error at all (an empty text).
    {"WriteErrorOfANumber", "insert", insert_one,
     [] {
         return op_msg(0, body(bytes_of(BCON_NEW("n", BCON_INT32(0), "writeErrors", "[", BCON_DOUBLE(1.5), "]", "ok",
                                                 BCON_DOUBLE(1)))));
     },
     "a writeErrors entry that is not a document of a numeric code and an errmsg"},
    {"WriteErrorsOfADocument", "delete", delete_one,
     [] {
         return op_msg(0, body(bytes_of(BCON_NEW("n", BCON_INT32(1), "writeErrors", "{", "0", "{", "index", BCON_INT32(0),
                                                 "code", BCON_INT32(11000), "errmsg", BCON_UTF8("duplicate key"), "}",
                                                 "}", "ok", BCON_DOUBLE(1)))));
     },
     "writeErrors that are not an array"},
    {"WriteErrorCodeOfAString", "update", update_one,
     [] {
         return op_msg(0, body(bytes_of(BCON_NEW("n", BCON_INT32(0), "writeErrors", "[", "{", "index", BCON_INT32(0),
                                                 "code", BCON_UTF8("11000"), "errmsg", BCON_UTF8("duplicate key"), "}",
                                                 "]", "ok", BCON_DOUBLE(1)))));
     },
     "a writeErrors entry that is not a document of a numeric code and an errmsg"},
    {"WriteErrorCodeOfTwoToThe32", "insert", insert_one,
     [] {
         return op_msg(0, body(bytes_of(BCON_NEW("n", BCON_INT32(0), "writeErrors", "[", "{", "index", BCON_INT32(0),
                                                 "code", BCON_INT64(std::int64_t{1} << 32), "errmsg",
                                                 BCON_UTF8("duplicate key"), "}", "]", "ok", BCON_DOUBLE(1)))));
     },
     "a writeErrors entry that is not a document of a numeric code and an errmsg"},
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
    ConnectionConfig profile = checked_profile(server.port());
    if (c.user_options)
        profile.connectionString =
            "mongodb://someone:secret@127.0.0.1:" + std::to_string(server.port()) + "/app?" + c.user_options;
    DriverPtr driver = create_driver(profile);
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

// A document nested 40,000 levels deep, of documents or of arrays: walked
// without recursion, and refused where it would be converted.
TEST_F(MongoReplyCheck, ADeepDocumentFailsItsCallAndTheNextIsAnswered) {
    constexpr int kLevels = 40'000;
    for (const char type : {'\x03', '\x04'}) {
        std::string deep;  // {"0": {"0": ... {} ...}}
        std::vector<std::int32_t> sizes(kLevels + 1);
        sizes[0] = 5;
        for (int i = 1; i <= kLevels; ++i) sizes[i] = sizes[i - 1] + 8;
        deep.reserve(static_cast<std::size_t>(sizes[kLevels]));
        for (int i = kLevels; i >= 1; --i) deep += le(sizes[i]) + type + "0"s + '\0';
        deep += le(5) + '\0';
        deep.append(kLevels, '\0');
        std::atomic<bool> armed{true};
        ScriptedMongo server([&](const MongoCommand& command) {
            if (armed && command.name == "find") return MongoAnswer::raw(op_msg(0, body(find_reply_of({entry(0, '\x03', deep)}))));
            return usual(command);
        });
        DriverPtr driver = create_driver(checked_profile(server.port()));
        EXPECT_EQ(error_of([&] { driver->get_rows("app", "c", 10, 0, {}); }),
                  "Database error: The server sent a document nested more than 512 levels deep")
            << type;
        armed = false;
        QueryResult rows;
        EXPECT_EQ(error_of([&] { rows = driver->get_rows("app", "c", 10, 0, {}); }), "no error");
        EXPECT_EQ(rows.rows.text(), kPageText);
    }
}
