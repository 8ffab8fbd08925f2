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
#include "scripted_mongo.hpp"

using namespace qdb;
using namespace qdb::test;
using namespace std::chrono_literals;

namespace {

// What the scripted server's hello announces as its maxMessageSizeBytes.
constexpr std::int32_t kMaxMessage = 4096;
constexpr std::int32_t kOpReply = 1, kOpQuery = 2004, kOpCompressed = 2012, kOpMsg = 2013;

std::string le(std::int32_t value) { return {reinterpret_cast<const char*>(&value), 4}; }

std::string bytes_of(bson_t* doc) {
    std::string out(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
    bson_destroy(doc);
    return out;
}

// The body of the find's answer: one document.
std::string find_body(std::string name = "framed") {
    std::vector<mongo::Bson> docs;
    docs.emplace_back(BCON_NEW("_id", BCON_INT32(2), "name", BCON_UTF8(name.c_str())));
    return bytes_of(cursor_reply("app.c", "firstBatch", docs));
}
const std::string kRows = R"([2,"framed"])";

std::string small_doc() { return bytes_of(BCON_NEW("n", BCON_INT32(1))); }

// A document whose int32 size says `more` bytes more than it holds.
std::string oversized(std::string doc, std::int32_t more) {
    std::int32_t size = 0;
    std::memcpy(&size, doc.data(), 4);
    return le(size + more) + doc.substr(4);
}

// The header, with `length` in place of the true length when given, then `rest`.
std::string message(std::int32_t opcode, const std::string& rest, std::optional<std::int32_t> length = {}) {
    return le(length.value_or(static_cast<std::int32_t>(16 + rest.size()))) + le(0) + le(0) + le(opcode) + rest;
}
std::string op_msg(std::uint32_t flags, const std::string& sections, std::optional<std::int32_t> length = {}) {
    return message(kOpMsg, le(static_cast<std::int32_t>(flags)) + sections, length);
}
std::string body(const std::string& doc) { return '\0' + doc; }
std::string sequence(const std::string& docs, std::optional<std::int32_t> size = {}) {
    const std::string id = "documents";
    return '\x01' + le(size.value_or(static_cast<std::int32_t>(4 + id.size() + 1 + docs.size()))) + id + '\0' + docs;
}
// An OP_REPLY's fixed fields (flags, cursor id, starting from, number returned), then `docs`.
std::string op_reply(const std::string& docs, std::int32_t returned = 1) {
    return message(kOpReply, le(0) + std::string(8, '\0') + le(0) + le(returned) + docs);
}
// An OP_COMPRESSED of an OP_MSG: `declared` uncompressed bytes, then the payload.
std::string op_compressed(std::int32_t declared, std::uint8_t compressor, const std::string& payload) {
    return message(kOpCompressed, le(kOpMsg) + le(declared) + static_cast<char>(compressor) + payload);
}
// What an OP_MSG of `sections` is after its header.
std::string msg_payload(const std::string& sections) { return le(0) + sections; }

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

struct FramingCase {
    const char* name;
    std::function<std::string()> reply;
    const char* fault;  // a piece of the error's text; "" for a reply read as usual
};

std::ostream& operator<<(std::ostream& out, const FramingCase& c) { return out << c.name; }

const std::string kMalformed = "Database error: Malformed reply from the server: ";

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
    {"OpReplyTooShort", [] { return message(kOpReply, std::string(10, '\0')); }, "20-byte header"},
    {"OpReplyDocumentPastTheEnd", [] { return op_reply(oversized(find_body(), 8)); },
     "past the end of the message"},
    {"OpCompressedTooShort", [] { return message(kOpCompressed, std::string(5, '\0')); }, "9-byte header"},
    {"OpCompressedNegativeSize", [] { return op_compressed(-1, 0, msg_payload(body(find_body()))); },
     "-1 bytes uncompressed"},
    {"OpCompressedSizeAboveTheMax", [] { return op_compressed(100'000'000, 0, msg_payload(body(find_body()))); },
     "100000000 bytes uncompressed"},
    // libmongoc copies a noop payload whole, then asserts that it was as long as declared.
    {"NoopPayloadOfAnotherSize",
     [] {
         const std::string payload = msg_payload(body(find_body()));
         return op_compressed(static_cast<std::int32_t>(payload.size()) + 40, 0, payload);
     },
     "noop payload"},
    {"NoopPayloadMalformed",
     [] {
         const std::string payload = msg_payload('\x05' + small_doc());
         return op_compressed(static_cast<std::int32_t>(payload.size()), 0, payload);
     },
     "section kind 5"},
    // A zlib stream that inflates to fewer bytes than declared: libmongoc asserts.
    {"ZlibUnasked",
     [] {
         const std::string payload = msg_payload(body(find_body()));
         return op_compressed(static_cast<std::int32_t>(payload.size()) + 40, 2, zlib_stored(payload));
     },
     "compressed with zlib"},
    {"LengthAboveMaxMessageSize", [] { return op_msg(0, body(find_body(std::string(5000, 'x')))); },
     "over the server's maxMessageSizeBytes of 4096"},
    {"NegativeLength", [] { return op_msg(0, body(find_body()), -1); }, "a message length of -1 bytes"},
    {"UnknownOpcode", [] { return message(kOpQuery, std::string(40, '\0')); }, "opcode 2004"},
    // Well-formed, but libmongoc 1.23 reads the checksum as one more section.
    {"WithChecksum", [] { return op_msg(1, body(find_body()) + le(0x12345678)); }, "with a checksum"},

    // Well-formed: read as before.
    {"WithOptionalFlagBit", [] { return op_msg(1u << 20, body(find_body())); }, ""},
    {"WithDocumentSequence", [] { return op_msg(0, body(find_body()) + sequence(small_doc() + small_doc())); }, ""},
    {"NoopCompressed",
     [] {
         const std::string payload = msg_payload(body(find_body()));
         return op_compressed(static_cast<std::int32_t>(payload.size()), 0, payload);
     },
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

// The first find gets the case's reply, every later one a well-formed one.
TEST_P(MongoFraming, FailsOnlyTheCallItAnswers) {
    const FramingCase& c = GetParam();
    std::atomic<bool> armed{true};
    ScriptedMongo server(
        [&](const MongoCommand& command) {
            if (command.name != "find") return MongoAnswer::never();
            if (armed.exchange(false)) return MongoAnswer::raw(c.reply());
            return MongoAnswer::raw(op_msg(0, body(find_body())));
        },
        true, kMaxMessage);
    DriverPtr driver = create_driver(framing_profile(server.port()));

    QueryResult first;
    const std::string error = error_of([&] { first = driver->get_rows("app", "c", 10, 0, {}); });
    if (*c.fault == '\0') {
        EXPECT_EQ(error, "no error");
        EXPECT_EQ(first.rows.text(), kRows);
    } else {
        EXPECT_EQ(error.rfind(kMalformed, 0), 0u) << error;
        EXPECT_NE(error.find(c.fault), std::string::npos) << error;
    }

    QueryResult next;
    EXPECT_EQ(error_of([&] { next = driver->get_rows("app", "c", 10, 0, {}); }), "no error");
    EXPECT_EQ(next.rows.text(), kRows);
    EXPECT_EQ(server.received("find"), 2);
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
