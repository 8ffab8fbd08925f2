#include <gtest/gtest.h>

#include <malloc.h>

#include <optional>
#include <string>
#include <vector>

#include "db/redis/redis_json.hpp"
#include "db/redis/resp_codec.hpp"

using namespace qdb;

namespace {

struct WireCase {
    std::string bytes;
    std::string shown;  // the reply's debug text
};

// Every reply kind of RESP2 and RESP3, as a server writes it.
const std::vector<WireCase> kReplies = {
    {"+PONG\r\n", R"(simple-string("PONG"))"},
    {"+OK\r\n", "ok"},
    {"-ERR unknown command 'FOO'\r\n", "Server error: `ERR: unknown command 'FOO'`"},
    {"-NOAUTH\r\n", "Server error: `NOAUTH`"},
    {":-7\r\n", "int(-7)"},
    {":9223372036854775807\r\n", "int(9223372036854775807)"},
    {"$5\r\nhello\r\n", R"(bulk-string('"hello"'))"},
    {"$0\r\n\r\n", R"(bulk-string('""'))"},
    {std::string("$6\r\na\r\nb\0c\r\n", 12), R"(bulk-string('"a\r\nb\0c"'))"},
    {"$4\r\nab\xff\xfe\r\n", "binary-data([97, 98, 255, 254])"},
    {"$-1\r\n", "nil"},
    {"*-1\r\n", "nil"},
    {"_\r\n", "nil"},
    {"*0\r\n", "array([])"},
    {"*3\r\n:1\r\n$-1\r\n*1\r\n+x\r\n", R"(array([int(1), nil, array([simple-string("x")])]))"},
    {"%2\r\n$1\r\na\r\n:1\r\n:2\r\n#t\r\n", R"(map([(bulk-string('"a"'), int(1)), (int(2), boolean(true))]))"},
    {"%0\r\n", "map([])"},
    {"~2\r\n:0\r\n:1\r\n", "set([int(0), int(1)])"},
    {",3.141\r\n", "double(3.141)"},
    {",3\r\n", "double(3.0)"},
    {",inf\r\n", "double(inf)"},
    {",-inf\r\n", "double(-inf)"},
    {",nan\r\n", "double(NaN)"},
    {"#f\r\n", "boolean(false)"},
    {"(1234567999999999999999999999999999999\r\n", "big-number(1234567999999999999999999999999999999)"},
    {"=15\r\ntxt:Some string\r\n", R"(verbatim-string(Text,"Some string"))"},
    {"=8\r\nmkd:# hi\r\n", R"(verbatim-string(Markdown,"# hi"))"},
    {"=7\r\nxyz:abc\r\n", R"(verbatim-string(Unknown("xyz"),"abc"))"},
    {"!21\r\nSYNTAX invalid syntax\r\n", "Server error: `SYNTAX: invalid syntax`"},
    {"|1\r\n+key-popularity\r\n*2\r\n$7\r\nkey:123\r\n:90\r\n$4\r\nreal\r\n", R"(attribute(bulk-string('"real"')))"},
    {"|0\r\n:5\r\n", "attribute(int(5))"},
    {">3\r\n$7\r\nmessage\r\n$2\r\nch\r\n$2\r\nhi\r\n", R"(push(Message, [bulk-string('"ch"'), bulk-string('"hi"')]))"},
    {">2\r\n$16\r\nserver-cpu-usage\r\n:42\r\n", R"(push(Other("server-cpu-usage"), [int(42)]))"},
};

std::vector<std::string> parse_all(const std::vector<std::string>& pieces) {
    RespParser parser;
    std::vector<std::string> shown;
    for (const std::string& piece : pieces) {
        parser.feed(piece);
        while (auto reply = parser.next()) shown.push_back(reply_debug_text(*reply));
    }
    EXPECT_EQ(parser.pending(), 0u);
    return shown;
}

std::string error_of(const std::string& bytes) {
    RespParser parser;
    parser.feed(bytes);
    try {
        while (parser.next()) {
        }
    } catch (const RedisClientError& e) {
        return e.what();
    }
    return "no error";
}

}  // namespace

TEST(RespCodec, ReadsEveryReplyKind) {
    for (const auto& c : kReplies) EXPECT_EQ(parse_all({c.bytes}), std::vector<std::string>{c.shown}) << c.bytes;
}

// Replies arrive in pieces of any size: every cut of every reply, and of
// all of them pipelined back to back, reads the same.
TEST(RespCodec, RepliesSplitAtEveryByteReadTheSame) {
    std::string stream;
    std::vector<std::string> expected;
    for (const auto& c : kReplies) {
        for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut)
            ASSERT_EQ(parse_all({c.bytes.substr(0, cut), c.bytes.substr(cut)}), std::vector<std::string>{c.shown})
                << c.bytes << " cut at " << cut;
        stream += c.bytes;
        expected.push_back(c.shown);
    }
    for (std::size_t cut = 0; cut <= stream.size(); ++cut)
        ASSERT_EQ(parse_all({stream.substr(0, cut), stream.substr(cut)}), expected) << "cut at " << cut;
    std::vector<std::string> bytes;
    for (char c : stream) bytes.emplace_back(1, c);
    EXPECT_EQ(parse_all(bytes), expected);
}

TEST(RespCodec, AnIncompleteReplyWaitsForMore) {
    RespParser parser;
    parser.feed("*2\r\n:1\r\n$5\r\nhel");
    EXPECT_FALSE(parser.next());
    parser.feed("lo\r\n+OK");
    auto reply = parser.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply_debug_text(*reply), R"(array([int(1), bulk-string('"hello"')]))");
    EXPECT_FALSE(parser.next());  // "+OK" still lacks its line end
    EXPECT_EQ(parser.pending(), 3u);
}

// A reply that breaks the protocol is a clear error, never a crash, a huge
// allocation or an endless wait.
TEST(RespCodec, MalformedRepliesAreClearErrors) {
    const std::pair<std::string, std::string> cases[] = {
        {std::string("\x15\x03\x03\x00\x02\x02\x46", 7), "unexpected byte 0x15 where a reply begins"},  // a TLS alert
        {"HTTP/1.1 400 Bad Request\r\n", "unexpected byte 0x48 where a reply begins"},
        {"\r\n", "unexpected byte 0x0d where a reply begins"},
        {std::string(1, '\0'), "unexpected byte 0x00 where a reply begins"},
        {"+OK\rX\r\n", "a reply line ends in CR without LF"},
        // A line ends at CR LF alone: a bare LF would join the next reply to this one.
        {"+OK\n*2\r\n$1\r\na\r\n$1\r\nb\r\n", "a reply line ends in LF without CR"},
        {"-ERR a\nb\r\n", "a reply line ends in LF without CR"},
        {":1\n:2\r\n", "a reply line ends in LF without CR"},
        {"*1\r\n+x\n", "a reply line ends in LF without CR"},  // no CR to wait for
        {"$1\nx\r\n", "a reply line ends in LF without CR"},
        // A length is digits, or -1 for a null.
        {"$+5\r\nhello\r\n", "invalid length '+5' after '$'"},
        {"*+1\r\n:1\r\n", "invalid length '+1' after '*'"},
        {"$ 5\r\nhello\r\n", "invalid length ' 5' after '$'"},
        {"$-0\r\n", "invalid length '-0' after '$'"},
        {"%-01\r\n", "invalid length '-01' after '%'"},
        {":12a\r\n", "invalid integer '12a'"},
        {":\r\n", "invalid integer ''"},
        {":99999999999999999999\r\n", "invalid integer"},
        {"$abc\r\n", "invalid length 'abc' after '$'"},
        {"$-2\r\n", "negative length -2 after '$'"},
        {"$3\r\nabcd\r\n", "a string after '$' is not followed by CR LF"},
        {"$?\r\n", "streamed replies ('$?') are not supported"},
        {"*?\r\n", "streamed replies ('*?') are not supported"},
        {"%-1\r\n", "null count after '%'"},
        {"!-1\r\n", "null length after '!'"},
        {"_x\r\n", "text after a null"},
        {",1.5x\r\n", "invalid double '1.5x'"},
        {",\r\n", "invalid double ''"},
        {"#x\r\n", "invalid boolean 'x'"},
        {"(12x\r\n", "invalid big number '12x'"},
        {"=3\r\ntxt\r\n", "a verbatim string without its format"},
        {"=5\r\ntxt-a\r\n", "a verbatim string without its format"},
        {"*2\r\n:1\r\n\x01\r\n", "unexpected byte 0x01"},
    };
    for (const auto& [bytes, text] : cases) {
        const std::string error = error_of(bytes);
        EXPECT_NE(error.find("Protocol error: "), std::string::npos) << bytes;
        EXPECT_NE(error.find(text), std::string::npos) << bytes << " gave " << error;
    }
}

TEST(RespCodec, BoundsOfLinesAndNesting) {
    std::string deep;
    for (int i = 0; i < 300; ++i) deep += "*1\r\n";
    EXPECT_EQ(error_of(deep + ":1\r\n"), "Protocol error: a reply nested more than 256 levels deep");
    std::string nested_ok;
    for (int i = 0; i < 200; ++i) nested_ok += "*1\r\n";
    EXPECT_EQ(error_of(nested_ok + ":1\r\n"), "no error");

    // A line that never ends is refused once it passes 1 MiB, not waited for.
    EXPECT_EQ(error_of("+" + std::string((1 << 20) + 10, 'a')), "Protocol error: a reply line is longer than 1 MiB");
    RespParser parser;
    parser.feed("+" + std::string(1000, 'a'));
    EXPECT_FALSE(parser.next());
}

namespace {

std::size_t heap_in_use() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Feeds `bytes` as the socket would hand them over, 16 KiB at a time.
std::optional<RedisReply> feed_in_pieces(RespParser& parser, const std::string& bytes) {
    std::optional<RedisReply> reply;
    for (std::size_t at = 0; at < bytes.size(); at += 16384) {
        parser.feed(std::string_view(bytes).substr(at, 16384));
        if (auto next = parser.next()) reply = std::move(next);
    }
    return reply;
}

}  // namespace

// A server that announces millions of values and sends the smallest ones
// (a null is 3 bytes) costs a small multiple of what it sent.
TEST(RespCodec, ManySmallValuesStayWithinTenTimesTheirBytes) {
    const std::string nulls = [] {
        std::string out;
        for (int i = 0; i < 1'000'000; ++i) out += "_\r\n";
        return out;
    }();
    {
        // Never finished: only the bytes are held.
        RespParser parser;
        const std::size_t before = heap_in_use();
        EXPECT_FALSE(feed_in_pieces(parser, "*16000000\r\n" + nulls));
        EXPECT_LT(heap_in_use() - before, 3 * nulls.size());
    }
    {
        RespParser parser;
        const std::size_t before = heap_in_use();
        const auto reply = feed_in_pieces(parser, "*1000000\r\n" + nulls);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->elements().size(), 1'000'000u);
        EXPECT_TRUE(reply->elements().back().is(RedisReply::Kind::Nil));
        EXPECT_LT(heap_in_use() - before, 10 * nulls.size());
    }
}

// A bound of ours, not a broken reply: its own kind, so that a page can say so.
TEST(RespCodec, RepliesPastTheValueCapAreRefused) {
    // The values a reply holds, nested ones included: the reply itself is not one of them.
    for (const std::string bytes : {"*4294967296\r\n_\r\n_\r\n", "*99999999999\r\n", "*16777217\r\n",
                                    "%8388609\r\n", "*2\r\n*16777215\r\n"}) {
        RespParser parser;
        parser.feed(bytes);
        EXPECT_THROW(parser.next(), RedisTooManyValues) << bytes;
        EXPECT_EQ(error_of(bytes), "The reply holds more than 16,777,216 values") << bytes;
    }
    // Exactly as many: each waits for its values.
    for (const std::string bytes : {"*16777216\r\n", "%8388608\r\n", "*1\r\n*16777215\r\n", "~16777216\r\n_\r\n"})
        EXPECT_EQ(error_of(bytes), "no error") << bytes;
}

// One reply is bounded by what it takes once read (its bytes and a value
// record for each value), refused as soon as its headers tell.
TEST(RespCodec, RepliesPastTheByteBoundAreRefusedBeforeTheirBytes) {
    const std::string too_large = "The reply is larger than 512 MiB";
    const std::pair<std::string, std::string> cases[] = {
        {"$99999999999\r\n", too_large},
        {"$536870912\r\n", too_large},                   // the header's own bytes tip it over
        {"$536870800\r\n", "no error"},                  // waits for its bytes
        {"*3\r\n$300000000\r\n", "no error"},
        {"*16777215\r\n$200000000\r\n", too_large},   // its values' records count too
    };
    for (const auto& [bytes, text] : cases)
        EXPECT_EQ(error_of(bytes), text) << bytes.substr(0, 40);

    // The values of an aggregate add up; each reply starts anew.
    RespParser nested;
    nested.set_max_bytes(1000);
    nested.feed("*2\r\n$600\r\n" + std::string(600, 'a') + "\r\n$600\r\n");
    EXPECT_THROW(nested.next(), RedisReplyTooLarge);
    RespParser parser;
    parser.set_max_bytes(1000);
    parser.feed("$900\r\n");
    EXPECT_FALSE(parser.next());
    parser.feed(std::string(900, 'a') + "\r\n$990\r\n");
    ASSERT_TRUE(parser.next());
    EXPECT_THROW(parser.next(), RedisReplyTooLarge);
}

// A large string is held once: the reply keeps the bytes it arrived in,
// and its buffer never doubles to grow.
TEST(RespCodec, ALargeStringIsHeldOnce) {
    constexpr std::size_t kSize = 100 << 20;
    const std::string payload(kSize, 'v');
    RespParser parser;
    const std::size_t before = heap_in_use();
    std::size_t peak = 0;
    const std::string header = "$" + std::to_string(kSize) + "\r\n";
    parser.feed(header);
    EXPECT_FALSE(parser.next());
    std::optional<RedisReply> reply;
    for (std::size_t at = 0; at < kSize; at += 65536) {
        parser.feed(std::string_view(payload).substr(at, 65536));
        peak = std::max(peak, heap_in_use() - before);
    }
    parser.feed("\r\n:7\r\n");
    reply = parser.next();
    peak = std::max(peak, heap_in_use() - before);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->text().size(), kSize);
    EXPECT_EQ(reply->text().substr(kSize - 3), "vvv");
    EXPECT_LT(peak, kSize + kSize / 8);
    const auto after = parser.next();  // what followed it is still there
    ASSERT_TRUE(after);
    EXPECT_EQ(after->integer(), 7);
}

TEST(RespCodec, EncodesEveryArgumentAsItsOwnBytes) {
    std::string out;
    const std::vector<std::string> args{"SET", "my key", "", std::string("a\r\n\0b", 5), "é"};
    encode_resp_command(out, args);
    EXPECT_EQ(out, "*5\r\n$3\r\nSET\r\n$6\r\nmy key\r\n$0\r\n\r\n$5\r\na\r\n" + std::string(1, '\0') +
                       "b\r\n$2\r\n\xc3\xa9\r\n");
}
