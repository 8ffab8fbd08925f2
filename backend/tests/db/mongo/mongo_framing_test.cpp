// Replies whose framing does not hold, from a scripted server that answers
// one find with a message of its own making: each fails that call with a
// Database error naming a malformed reply (libmongoc alone reads past its
// buffer or aborts on several of them), and the next call is answered. The
// well-formed shapes among them are read as before.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "call_error.hpp"
#include "commands/driver_factory.hpp"
#include "db/mongo/mongo_framing.hpp"
#include "mongo_wire.hpp"
#include "scripted_mongo.hpp"

using namespace qdb;
using namespace qdb::test;
using namespace qdb::test::wire;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// What the scripted server's hello announces as its maxMessageSizeBytes.
constexpr std::int32_t kMaxMessage = 4096;

// The body of the find's answer: one document.
std::string find_body(std::string name = "framed") {
    std::vector<mongo::Bson> docs;
    docs.emplace_back(BCON_NEW("_id", BCON_INT32(2), "name", BCON_UTF8(name.c_str())));
    return bytes_of(cursor_reply("app.c", "firstBatch", docs));
}
const std::string kRows = R"([2,"framed"])";

// A zlib stream of `data` in one stored block (no compression at all).
std::string zlib_stored(const std::string& data) {
    std::uint32_t a = 1, b = 0;
    for (const unsigned char c : data) a = (a + c) % 65521, b = (b + a) % 65521;
    const auto len = static_cast<std::uint16_t>(data.size());
    const auto nlen = static_cast<std::uint16_t>(~len);
    std::string out = "\x78\x01\x01";
    out += static_cast<char>(len & 0xff), out += static_cast<char>(len >> 8);
    out += static_cast<char>(nlen & 0xff), out += static_cast<char>(nlen >> 8);
    out += data;
    const std::uint32_t adler = (b << 16) | a;
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((adler >> shift) & 0xff);
    return out;
}

// `reply` answering request `id` instead of the one it follows.
std::string with_response_to(std::string reply, std::int32_t id) {
    reply.replace(8, 4, le(id));
    return reply;
}

// A find's answer whose batch holds `row` as it stands, then a sound one.
std::string with_batch(const std::string& row) {
    const std::string good = bytes_of(BCON_NEW("_id", BCON_INT32(2), "name", BCON_UTF8("framed")));
    const std::string batch = le(static_cast<std::int32_t>(4 + 3 + row.size() + 3 + good.size() + 1)) + '\x03' +
                              "0"s + '\0' + row + '\x03' + "1"s + '\0' + good + '\0';
    // {"cursor": {"firstBatch": [...], "id": 0, "ns": "app.c"}, "ok": 1}, put together by hand.
    std::string cursor = '\x04' + "firstBatch"s + '\0' + batch + '\x12' + "id"s + '\0' + std::string(8, '\0') +
                         '\x02' + "ns"s + '\0' + le(6) + "app.c"s + '\0';
    cursor = le(static_cast<std::int32_t>(4 + cursor.size() + 1)) + cursor + '\0';
    std::string reply = '\x03' + "cursor"s + '\0' + cursor + '\x01' + "ok"s + '\0' + std::string(7, '\0') + '\xf0' +
                        '\x3f';
    return le(static_cast<std::int32_t>(4 + reply.size() + 1)) + reply + '\0';
}

enum class Flaw { StringEnd, BinaryLength, NestedLength, Type };

// {"_id": 7, "s": "abc", "b": <binary>, "d": {"a": 1}, "z": 1} with one flaw:
// what follows it is lost to a walk that stops there.
std::string flawed_row(Flaw flaw) {
    const std::uint8_t bin[3] = {1, 2, 3};
    bson_t* row = BCON_NEW("_id", BCON_INT32(7), "s", BCON_UTF8("abc"), "b", BCON_BIN(BSON_SUBTYPE_BINARY, bin, 3),
                           "d", "{", "a", BCON_INT32(1), "}", "z", BCON_INT32(1));
    std::string doc = bytes_of(row);
    const auto at = [&](const std::string& element) { return doc.find(element) + element.size(); };
    switch (flaw) {
        case Flaw::StringEnd: doc[at("abc")] = 'x'; break;
        case Flaw::BinaryLength: doc.replace(at("\x05"s + "b" + '\0'), 4, le(-1)); break;
        case Flaw::NestedLength: doc.replace(at("\x03"s + "d" + '\0'), 4, le(-1)); break;
        case Flaw::Type: doc[at("abc"s + '\0')] = '\x77'; break;
    }
    return doc;
}

// A find's answer of one row, its cursor's ns `ns` (none: the number 7) and its id `id`.
std::string cursor_with_ns(std::optional<std::string> ns, std::int64_t id) {
    bson_t* reply = bson_new();
    bson_t cursor, batch, row;
    bson_append_document_begin(reply, "cursor", -1, &cursor);
    bson_append_array_begin(&cursor, "firstBatch", -1, &batch);
    bson_append_document_begin(&batch, "0", -1, &row);
    bson_append_int32(&row, "_id", -1, 2);
    bson_append_utf8(&row, "name", -1, "framed", -1);
    bson_append_document_end(&batch, &row);
    bson_append_array_end(&cursor, &batch);
    bson_append_int64(&cursor, "id", -1, id);
    if (ns)
        bson_append_utf8(&cursor, "ns", -1, ns->c_str(), -1);
    else
        bson_append_int32(&cursor, "ns", -1, 7);
    bson_append_document_end(reply, &cursor);
    bson_append_double(reply, "ok", -1, 1);
    return bytes_of(reply);
}

struct FramingCase {
    const char* name;
    std::function<std::string()> reply;
    const char* fault;  // a piece of the error's text; "" for a reply read as usual
    bool own_ids = false;  // the reply's requestID and responseTo are sent as they stand
};

std::ostream& operator<<(std::ostream& out, const FramingCase& c) { return out << c.name; }

const std::string kMalformed = "Database error: Malformed reply from the server: ";
constexpr const char* kCompressed = "an OP_COMPRESSED reply, though no compression was asked for";
constexpr const char* kUnsound = "a document that is not sound BSON";

const FramingCase kCases[] = {
    // The issue's reply: a messageLength of 30 that ends inside the body section.
    {"ShortLengthOnOpMsg", [] { return op_msg(0, body(find_body()), 30); }, "past the end of the message"},
    {"BodySizePastTheEnd", [] { return op_msg(0, body(oversized(find_body(), 64))); }, "past the end of the message"},
    {"UnknownSectionKind", [] { return op_msg(0, '\x02' + find_body()); }, "section kind 2"},
    {"RequiredUnknownFlagBit", [] { return op_msg(1u << 3, body(find_body())); }, "flag bits 0x00000008"},
    {"ChecksumFlagWithoutChecksum", [] { return op_msg(1, body(find_body())); }, "no room for the checksum"},
    {"SequencePastItsSection",
     [] { return op_msg(0, body(find_body()) + sequence(small_doc() + small_doc(), 4 + 10 + 12 + 5)); },
     "past the end of its document sequence"},
    {"SequenceBeforeTheBody", [] { return op_msg(0, sequence(small_doc()) + body(find_body())); },
     "document sequence before the body"},
    {"NoSection", [] { return op_msg(0, ""); }, "no body section"},
    {"ThreeSections", [] { return op_msg(0, body(find_body()) + sequence(small_doc()) + sequence(small_doc())); },
     "more than 2 sections"},
    {"DocumentWithoutItsEnd",
     [] {
         std::string doc = find_body();
         doc.back() = 'x';
         return op_msg(0, body(doc));
     },
     "does not end in a zero byte"},
    // Of the wrong kind before anything else (the handshake's OP_REPLY is checked as these are).
    {"OpReplyTooShort", [] { return message(kOpReply, std::string(10, '\0')); }, "an OP_REPLY answering an OP_MSG"},
    {"OpReplyDocumentPastTheEnd", [] { return op_reply(oversized(find_body(), 8)); },
     "an OP_REPLY answering an OP_MSG"},
    // None is negotiated: every OP_COMPRESSED is refused, whatever it holds.
    {"OpCompressedTooShort", [] { return message(kOpCompressed, std::string(5, '\0')); }, kCompressed},
    {"OpCompressedNegativeSize", [] { return op_compressed(-1, 0, msg_payload(body(find_body()))); }, kCompressed},
    {"OpCompressedSizeAboveTheMax", [] { return op_compressed(100'000'000, 0, msg_payload(body(find_body()))); },
     kCompressed},
    // libmongoc copies a noop payload whole, then asserts that it was as long as declared.
    {"NoopPayloadOfAnotherSize",
     [] {
         const std::string payload = msg_payload(body(find_body()));
         return op_compressed(static_cast<std::int32_t>(payload.size()) + 40, 0, payload);
     },
     kCompressed},
    {"NoopPayloadMalformed",
     [] {
         const std::string payload = msg_payload('\x05' + small_doc());
         return op_compressed(static_cast<std::int32_t>(payload.size()), 0, payload);
     },
     kCompressed},
    // A zlib stream that inflates to fewer bytes than declared: libmongoc asserts.
    {"ZlibUnasked",
     [] {
         const std::string payload = msg_payload(body(find_body()));
         return op_compressed(static_cast<std::int32_t>(payload.size()) + 40, 2, zlib_stored(payload));
     },
     kCompressed},
    // A noop OP_COMPRESSED of an OP_REPLY, or an OP_REPLY itself: libmongoc
    // reads the first section of whatever came.
    {"NoopOpReply",
     [] {
         const std::string payload = op_reply(find_body()).substr(16);
         return message(kOpCompressed, le(kOpReply) + le(static_cast<std::int32_t>(payload.size())) + '\0' + payload);
     },
     kCompressed},
    {"OpReplyToOpMsg", [] { return op_reply(find_body()); }, "an OP_REPLY answering an OP_MSG"},
    {"AnsweringAnotherRequest", [] { return with_response_to(op_msg(0, body(find_body())), 12345); },
     "a reply to request 12345", true},
    {"MoreToComeUnasked", [] { return op_msg(1u << 1, body(find_body())); }, "more to come"},

    // Framed well, but a document inside is not sound BSON: libbson asserts,
    // or the walk stops early and fields go missing.
    {"BatchDocumentOfFiveBytesWithoutItsEnd", [] { return op_msg(0, body(with_batch("\x05\0\0\0\x01"s))); },
     kUnsound},
    {"StringWithoutItsEnd", [] { return op_msg(0, body(with_batch(flawed_row(Flaw::StringEnd)))); }, kUnsound},
    {"BinaryOfLengthMinusOne", [] { return op_msg(0, body(with_batch(flawed_row(Flaw::BinaryLength)))); },
     kUnsound},
    {"NestedDocumentOfLengthMinusOne", [] { return op_msg(0, body(with_batch(flawed_row(Flaw::NestedLength)))); },
     kUnsound},
    {"UnknownElementType", [] { return op_msg(0, body(with_batch(flawed_row(Flaw::Type)))); }, kUnsound},

    // Fields libmongoc asserts on.
    {"CursorNsNotAString", [] { return op_msg(0, body(cursor_with_ns(std::nullopt, 0))); },
     "ns is not a string"},
    {"CursorNsWithoutADot", [] { return op_msg(0, body(cursor_with_ns("appc", 42))); },
     "ns names no collection"},
    {"CursorNsEndingInItsDot", [] { return op_msg(0, body(cursor_with_ns("app.", 42))); },
     "ns names no collection"},
    {"LengthAboveMaxMessageSize", [] { return op_msg(0, body(find_body(std::string(5000, 'x')))); },
     "over the server's maxMessageSizeBytes of 4096"},
    {"NegativeLength", [] { return op_msg(0, body(find_body()), -1); }, "a message length of -1 bytes"},
    {"UnknownOpcode", [] { return message(kOpQuery, std::string(40, '\0')); }, "opcode 2004"},
    // Well-formed, but libmongoc 1.23 reads the checksum as one more section.
    {"WithChecksum", [] { return op_msg(1, body(find_body()) + le(0x12345678)); }, "with a checksum"},

    // Well-formed: read as before.
    {"WithOptionalFlagBit", [] { return op_msg(1u << 20, body(find_body())); }, ""},
    {"WithDocumentSequence", [] { return op_msg(0, body(find_body()) + sequence(small_doc() + small_doc())); }, ""},
    {"CursorNsWithoutADotOnItsLastBatch", [] { return op_msg(0, body(cursor_with_ns("appc", 0))); },
     ""},
};

ConnectionConfig framing_profile(std::uint16_t port) {
    ConnectionConfig c;
    c.id = "mongo-framing";
    c.name = "mongo framing";
    c.driver = DriverType::MongoDb;
    c.host = "127.0.0.1";
    c.port = port;
    c.database = "app";
    return c;
}

class MongoFraming : public ::testing::TestWithParam<FramingCase> {
protected:
    void SetUp() override { set_answer_bound(1s); }
    void TearDown() override { set_answer_bound(30s); }
};

}  // namespace

// Every find gets the case's reply until the first call ends (libmongoc
// reads once more after a refused reply, on a new connection), every later
// one a well-formed one.
TEST_P(MongoFraming, FailsOnlyTheCallItAnswers) {
    const FramingCase& c = GetParam();
    std::atomic<bool> armed{true};
    ScriptedMongo server(
        [&](const MongoCommand& command) {
            if (command.name != "find") return MongoAnswer::never();
            if (armed) return c.own_ids ? MongoAnswer::exact(c.reply()) : MongoAnswer::raw(c.reply());
            return MongoAnswer::raw(op_msg(0, body(find_body())));
        },
        true, kMaxMessage);
    DriverPtr driver = create_driver(framing_profile(server.port()));

    QueryResult first;
    const std::string error = error_of([&] { first = driver->get_rows("app", "c", 10, 0, {}); });
    armed = false;
    const int sent = server.received("find");
    if (*c.fault == '\0') {
        EXPECT_EQ(error, "no error");
        EXPECT_EQ(first.rows.text(), kRows);
        EXPECT_EQ(sent, 1);
    } else {
        EXPECT_EQ(error.rfind(kMalformed, 0), 0u) << error;
        EXPECT_NE(error.find(c.fault), std::string::npos) << error;
        EXPECT_EQ(sent, 2);
    }

    QueryResult next;
    EXPECT_EQ(error_of([&] { next = driver->get_rows("app", "c", 10, 0, {}); }), "no error");
    EXPECT_EQ(next.rows.text(), kRows);
    EXPECT_EQ(server.received("find"), sent + 1);
}

INSTANTIATE_TEST_SUITE_P(Replies, MongoFraming, ::testing::ValuesIn(kCases),
                         [](const auto& row) { return std::string(row.param.name); });

// A messageLength past the bytes sent is a wait for the rest, which the
// answer bound ends; the connection is not used again.
TEST(MongoFramingWait, LengthPastTheBytesSentEndsAtTheAnswerBound) {
    set_answer_bound(1s);
    std::atomic<bool> armed{true};
    ScriptedMongo server([&](const MongoCommand& command) {
        if (command.name != "find") return MongoAnswer::never();
        const std::string good = op_msg(0, body(find_body()));
        if (armed.exchange(false))
            return MongoAnswer::raw(op_msg(0, body(find_body()), static_cast<std::int32_t>(good.size() + 100)));
        return MongoAnswer::raw(good);
    });
    DriverPtr driver = create_driver(framing_profile(server.port()));
    EXPECT_EQ(error_of([&] { driver->get_rows("app", "c", 10, 0, {}); }),
              "Database error: The server did not answer within 1 s");
    QueryResult next;
    EXPECT_EQ(error_of([&] { next = driver->get_rows("app", "c", 10, 0, {}); }), "no error");
    EXPECT_EQ(next.rows.text(), kRows);
    set_answer_bound(30s);
}

// A server agrees to the compressors the connection text names; compressed
// replies are refused, so none is asked for and the calls are read as usual.
TEST(MongoFramingCompression, TheConnectionAsksForNone) {
    set_answer_bound(1s);
    ScriptedMongo server([](const MongoCommand& command) {
        if (command.name != "find") return MongoAnswer::never();
        return MongoAnswer::raw(op_msg(0, body(find_body())));
    });
    ConnectionConfig c = framing_profile(server.port());
    c.connectionString = "mongodb://127.0.0.1:" + std::to_string(server.port()) + "/?compressors=zlib,snappy,zstd";
    DriverPtr driver = create_driver(c);
    QueryResult rows;
    EXPECT_EQ(error_of([&] { rows = driver->get_rows("app", "c", 10, 0, {}); }), "no error");
    EXPECT_EQ(rows.rows.text(), kRows);
    EXPECT_EQ(server.received("find"), 1);
    set_answer_bound(30s);
}

// Every kind of value libbson writes passes the document walk, nested in a
// document and an array; the same bytes cut short anywhere (their size
// saying so) do not, but for the cut after the first field, a document too.
TEST(MongoDocumentCheck, EveryKindPassesAndNoCutDoes) {
    const std::uint8_t bytes[4] = {1, 2, 3, 4};
    bson_oid_t oid;
    bson_oid_init_from_string(&oid, "65a000000000000000000001");
    bson_decimal128_t decimal;
    bson_decimal128_from_string("1.5", &decimal);
    bson_t* scope = BCON_NEW("x", BCON_INT32(1));
    bson_t* inner = bson_new();
    bson_append_double(inner, "d", -1, 1.5);
    bson_append_utf8(inner, "s", -1, "text", -1);
    bson_append_binary(inner, "b", -1, BSON_SUBTYPE_BINARY, bytes, 4);
    bson_append_binary(inner, "o", -1, BSON_SUBTYPE_BINARY_DEPRECATED, bytes, 4);
    bson_append_undefined(inner, "u", -1);
    bson_append_oid(inner, "i", -1, &oid);
    bson_append_bool(inner, "t", -1, true);
    bson_append_date_time(inner, "w", -1, 1);
    bson_append_null(inner, "n", -1);
    bson_append_regex(inner, "r", -1, "a.b", "i");
    bson_append_dbpointer(inner, "p", -1, "app.c", &oid);
    bson_append_code(inner, "c", -1, "f()");
    bson_append_symbol(inner, "y", -1, "sym", -1);
    bson_append_code_with_scope(inner, "cs", -1, "g()", scope);
    bson_append_int32(inner, "i32", -1, 7);
    bson_append_timestamp(inner, "ts", -1, 1, 2);
    bson_append_int64(inner, "i64", -1, 8);
    bson_append_decimal128(inner, "dec", -1, &decimal);
    bson_append_minkey(inner, "min", -1);
    bson_append_maxkey(inner, "max", -1);
    bson_t* outer = bson_new();
    bson_append_document(outer, "doc", -1, inner);
    bson_t array;
    bson_append_array_begin(outer, "arr", -1, &array);
    bson_append_document(&array, "0", -1, inner);
    bson_append_array_end(outer, &array);
    const std::string doc = bytes_of(outer);
    const std::size_t first_field = 4 + 1 + 4 + inner->len;
    bson_destroy(inner);
    bson_destroy(scope);

    mongo::DocumentCheck check;
    const auto fault = [&](const std::string& d) {
        return check.fault(reinterpret_cast<const std::uint8_t*>(d.data()), d.size());
    };
    EXPECT_EQ(fault(doc), "");
    for (std::size_t cut = 6; cut < doc.size(); ++cut) {  // 5: the empty document
        if (cut == first_field + 1) continue;
        std::string shorter = le(static_cast<std::int32_t>(cut)) + doc.substr(4, cut - 5) + '\0';
        EXPECT_NE(fault(shorter), "") << "cut at " << cut;
    }
}
