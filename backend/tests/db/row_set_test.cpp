#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "db/row_set.hpp"

using namespace qdb;

namespace {

std::string as_string(std::string_view text) {
    std::string out;
    append_json_string(out, text);
    return out;
}

}  // namespace

// The row text must be byte for byte what the JSON writer would give for the
// same values, or a result would read differently depending on its path.
TEST(RowText, StringsMatchTheJsonWriter) {
    const std::string cases[] = {
        "", "plain", "quote \" and \\ backslash", std::string("nul \0 byte", 10), "\x01\x1f\x7f",
        "\b\f\n\r\t", "é ü 漢字 😀", "\xef\xbf\xbd", "a\xff" "b", "\xc0\xaf", "\xe0\x80\xaf",
        "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xf0\x9f\x98", "trailing \xe2\x82", "\x80 lone", "\xc3",
    };
    for (const auto& text : cases) EXPECT_EQ(as_string(text), dump_json(Json(text))) << text;

    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(0, 255), length(0, 12);
    for (int i = 0; i < 5000; ++i) {
        std::string text(static_cast<std::size_t>(length(random)), '\0');
        for (char& c : text) c = static_cast<char>(byte(random));
        ASSERT_EQ(as_string(text), dump_json(Json(text))) << i;
    }
    // Longer texts, mostly plain, so that a character to escape falls at
    // every place of an eight-byte word read at once; against the library's
    // own writer, which shares no code with ours.
    const char specials[] = {'"', '\\', '\x01', '\x1f', '\x7f', ' ', '\xc3', '\xa9', '\xff', '\0'};
    std::uniform_int_distribution<int> plain(0x20, 0x7e), pick(0, 39), longer(0, 40);
    for (int i = 0; i < 5000; ++i) {
        std::string text(static_cast<std::size_t>(longer(random)), '\0');
        for (char& c : text) {
            const int k = pick(random);
            c = k < 10 ? specials[k] : static_cast<char>(plain(random));
        }
        ASSERT_EQ(as_string(text), Json(text).dump(-1, ' ', false, Json::error_handler_t::replace)) << i;
    }
}

TEST(RowText, NumbersMatchTheJsonWriter) {
    const double doubles[] = {0.0, -0.0, 1.0, 1.5, -2.25, 0.1, 1e20, 1e21, 1e-7, 123456789.125,
                              std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
                              static_cast<double>(3.4f)};
    for (double d : doubles) {
        RowSet rows;
        rows.begin_row();
        rows.add_double(d);
        rows.end_row();
        EXPECT_EQ(rows.text(), "[" + dump_json(Json(d)) + "]") << d;
    }
    RowSet rows;
    rows.begin_row();
    rows.add_double(std::numeric_limits<double>::quiet_NaN());
    rows.add_double(-std::numeric_limits<double>::infinity());
    rows.add_int(std::numeric_limits<std::int64_t>::min());
    rows.add_uint(std::numeric_limits<std::uint64_t>::max());
    rows.add_bool(false);
    rows.end_row();
    EXPECT_EQ(rows.text(), "[null,null,-9223372036854775808,18446744073709551615,false]");
}

TEST(RowText, DocumentsAreWrittenAsTheirParsedValue) {
    const char* documents[] = {
        R"({"k": 1, "s": "v1"})", R"([1, 2.50, -0, 1e2, 18446744073709551615, 18446744073709551616])",
        R"({"a": {"b": [[], {}, [null, true]]}, "c": "x\u00e9\n"})", " \"just text\" ", "12", "null",
        R"({"":[{"":""}]})",
    };
    for (const char* doc : documents) {
        std::string out;
        ASSERT_TRUE(append_json_document(out, doc)) << doc;
        EXPECT_EQ(out, dump_json(Json::parse(doc))) << doc;
    }
    for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "1 2", "\"\xff\"", "1e999"}) {
        std::string out = "kept";
        EXPECT_FALSE(append_json_document(out, bad)) << bad;
        EXPECT_EQ(out, "kept");
    }
}

// A server's document with exact numbers: each text as the parser's road
// wrote it before the one-pass copy took its common forms (the server's
// jsonb), byte for byte; what the copy does not take still reads the same.
TEST(RowText, ExactDocumentsKeepTheirTextOnEveryRoad) {
    struct Case {
        std::string document;
        std::string written;  // empty: refused
    };
    const std::string deep = std::string(200, '[') + "2.50" + std::string(200, ']');
    const std::string deeper = std::string(300, '[') + "{\"a\": -0}" + std::string(300, ']');
    std::string wide = "{", wide_written = "{";
    for (int i = 0; i < 2000; ++i) {
        const std::string member = "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ".10";
        wide += (i ? ", " : "") + member;
        wide_written += (i ? "," : "") + member;
    }
    wide += "}";
    wide_written += "}";
    const std::string long_number = std::string(300, '9');
    const Case cases[] = {
        {R"({"score": 2.50, "n": [1.0, -0.0, 0e5, 1E+02]})", R"({"score":2.50,"n":[1.0,-0.0,0e5,1E+02]})"},
        {R"([123456789012345678901234567890, 18446744073709551616, -9223372036854775809, 1e400, -1E-400])",
         R"([123456789012345678901234567890,18446744073709551616,-9223372036854775809,1e400,-1E-400])"},
        {"[-0, 0, -1, 9223372036854775807, 18446744073709551615]", "[0,0,-1,9223372036854775807,18446744073709551615]"},
        {"[" + long_number + "]", "[" + long_number + "]"},
        {"[1e5000]", ""},
        // One escape a document: a document the copy does not take goes to the parser whole.
        {R"(["q\"b\\s", "\b\f\n\r\t"])", R"(["q\"b\\s","\b\f\n\r\t"])"},
        {R"(["\/"])", R"(["/"])"},
        {R"(["\u00e9"])", "[\"\xc3\xa9\"]"},
        {R"(["\u00E9"])", "[\"\xc3\xa9\"]"},
        {R"(["\ud83d\ude00"])", "[\"\xf0\x9f\x98\x80\"]"},
        {R"(["\u0001\u001f\u007f\u0000"])", R"(["\u0001\u001f)" "\x7f" R"(\u0000"])"},
        {R"(["\u001F"])", R"(["\u001f"])"},
        {R"(["\u0008\u000a"])", R"(["\b\n"])"},
        {"[\"\x7f \xc3\xa9 \xe6\xbc\xa2\"]", "[\"\x7f \xc3\xa9 \xe6\xbc\xa2\"]"},
        {" {\n\t\"a\" :\r [ ] , \"b\": { }, \"a\": null } ", R"({"a":[],"b":{},"a":null})"},
        {"\"just text\"", "\"just text\""},
        {"true", "true"},
        {deep, std::string(200, '[') + "2.50" + std::string(200, ']')},
        {deeper, std::string(300, '[') + "{\"a\":0}" + std::string(300, ']')},
        {wide, wide_written},
        {"[\"\x01\"]", ""},
        {"[\"\xff\"]", ""},
        {"[\"\\x\"]", ""},
        {"[01]", ""},
        {"[1.]", ""},
        {"[+1]", ""},
        {"{\"a\" 1}", ""},
        {"[1}", ""},
        {"[1] 2", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document.substr(0, 80));
        std::string out = "kept,";
        EXPECT_EQ(append_json_document(out, c.document, true), !c.written.empty());
        EXPECT_EQ(out, "kept," + c.written);
    }
}

TEST(RowText, RowsReadBackAndARefusedDocumentLeavesTheRowWhole) {
    RowSet rows;
    rows.begin_row();
    rows.add_string("a,b");
    EXPECT_FALSE(rows.add_document("{broken"));
    rows.add_null();
    rows.end_row();
    rows.push_back(Json::array({1, Json::object({{"x", "]"}})}));
    rows.begin_row();
    rows.begin_plain_string() += "2024-01-01";
    rows.end_plain_string();
    EXPECT_TRUE(rows.add_document("[1]"));
    rows.end_row();
    rows.begin_row();
    rows.end_row();

    EXPECT_EQ(rows.text(), R"(["a,b",null],[1,{"x":"]"}],["2024-01-01",[1]],[])");
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[1], Json::parse(R"([1,{"x":"]"}])"));
    EXPECT_EQ(rows.back(), Json::array());
    EXPECT_EQ(dump_json(Json(rows)), "[" + rows.text() + "]");
    EXPECT_THROW(rows.at(4), std::out_of_range);
    EXPECT_TRUE(RowSet{}.empty());
}

// A large result is kept in pieces that never move once written: every row,
// a wide one and those whose comma opens a new piece included, reads back
// whole, and the pieces joined are the text a single buffer would hold.
TEST(RowText, ALargeResultGrowsInPiecesThatNeverMove) {
    RowSet rows;
    std::string expected;
    std::vector<Json> written;
    const char* first_piece = nullptr;
    for (int i = 0; i < 40000; ++i) {
        Json row = Json::array({i, std::string(static_cast<std::size_t>(i % 97), 'x'), i % 3 == 0});
        if (i == 20000) row.push_back(std::string(300 * 1024, 'w'));  // wider than a piece's spare room
        rows.push_back(row);
        if (!expected.empty()) expected += ',';
        expected += dump_json(row);
        written.push_back(std::move(row));
        if (i == 0) first_piece = rows.pieces().front().data();
    }
    EXPECT_GT(rows.pieces().size(), 3u);
    EXPECT_EQ(rows.pieces().front().data(), first_piece);
    EXPECT_EQ(rows.text_size(), expected.size());
    EXPECT_EQ(rows.text(), expected);
    for (std::size_t i = 0; i < written.size(); ++i) ASSERT_EQ(rows.at(i), written[i]) << i;

    const std::size_t count = rows.pieces().size();
    const TextPieces taken = rows.take_pieces();
    EXPECT_EQ(taken.size(), count);
    EXPECT_EQ(join_pieces(taken), expected);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(rows.text(), "");
}

// Rows wider than a piece each grow a piece of their own: a page of large
// values is never copied whole to make room for its next row.
TEST(RowText, WideRowsDoNotShareAGrownPiece) {
    constexpr std::size_t kWide = 5 * 1024 * 1024;
    RowSet rows;
    for (int i = 0; i < 6; ++i) {
        rows.begin_row();
        rows.add_int(i);
        rows.add_string(std::string(kWide, 'w'));
        rows.end_row();
    }
    std::size_t largest = 0;
    for (const std::string& piece : rows.pieces()) largest = std::max(largest, piece.size());
    EXPECT_LT(largest, 8 * 1024 * 1024 + kWide + 64);
    EXPECT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows.at(5), Json::array({5, std::string(kWide, 'w')}));
}
