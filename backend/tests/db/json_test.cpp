#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "db/json.hpp"
#include "db/row_set.hpp"

using namespace qdb;

namespace {

// The library's own text, which ours must equal wherever no float is involved.
std::string library_text(const Json& value, int indent = -1) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

const std::string kHardTexts[] = {
    "", "plain", "quote \" and \\ backslash", std::string("nul \0 byte", 10), "\x01\x1f\x7f",
    "\b\f\n\r\t", "é ü 漢字 😀", "\xef\xbf\xbd", "a\xff" "b", "\xc0\xaf", "\xed\xa0\x80",
    "\xf4\x90\x80\x80", "\xf0\x9f\x98", "trailing \xe2\x82", "\x80 lone", "</script>",
};

// A random tree of every kind but floats, strings of random bytes included.
Json random_value(std::mt19937& random, int depth) {
    std::uniform_int_distribution<int> kind(0, depth > 0 ? 7 : 5), byte(0, 255), count(0, 4);
    const auto text = [&] {
        std::string out(static_cast<std::size_t>(count(random) * 2), '\0');
        for (char& c : out) c = static_cast<char>(byte(random));
        return out;
    };
    switch (kind(random)) {
        case 0: return nullptr;
        case 1: return byte(random) % 2 == 0;
        case 2: return std::numeric_limits<std::int64_t>::min() + byte(random);
        case 3: return std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(byte(random));
        case 4: return byte(random) - 128;
        case 5: return text();
        case 6: {
            Json out = Json::array();
            for (int i = count(random); i > 0; --i) out.push_back(random_value(random, depth - 1));
            return out;
        }
        default: {
            Json out = Json::object();
            for (int i = count(random); i > 0; --i) out[text()] = random_value(random, depth - 1);
            return out;
        }
    }
}

}  // namespace

// The shortest digits that read back, positional from 0.00001 up to a whole
// number of 16 digits (with ".0" when whole), exponent form outside that.
TEST(JsonWriter, FloatsInTheirShortestForm) {
    constexpr double kMax = std::numeric_limits<double>::max();
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.0, "0.0"}, {-0.0, "-0.0"}, {1.0, "1.0"}, {3.0, "3.0"}, {-7.0, "-7.0"}, {100.0, "100.0"},
        {2.5, "2.5"}, {-2.25, "-2.25"}, {0.1, "0.1"}, {0.1 + 0.2, "0.30000000000000004"},
        {123456789.125, "123456789.125"}, {static_cast<double>(3.4f), "3.4000000953674316"},
        // whole numbers: 16 digits positional, 17 and more in exponent form
        {1e15, "1000000000000000.0"}, {9007199254740992.0, "9007199254740992.0"},
        {9999999999999998.0, "9999999999999998.0"}, {-1e15, "-1000000000000000.0"}, {1e16, "1e16"},
        {12345678901234567.0, "1.2345678901234568e16"}, {123456789012345678.0, "1.2345678901234568e17"},
        {1e20, "1e20"}, {-1e20, "-1e20"}, {1.5e300, "1.5e300"}, {kMax, "1.7976931348623157e308"},
        {-kMax, "-1.7976931348623157e308"}, {1234567890123.5, "1234567890123.5"},
        // small numbers: 0.00001 itself is positional, anything below it is not
        {0.00001, "0.00001"}, {-0.00001, "-0.00001"}, {0.000012345, "0.000012345"}, {0.0001, "0.0001"},
        {0.0000099999, "9.9999e-6"}, {1e-6, "1e-6"}, {1.5e-7, "1.5e-7"}, {-1e-7, "-1e-7"},
        {5e-324, "5e-324"}, {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
    };
    for (const auto& c : cases) {
        std::string text;
        append_json_number(text, c.value);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(dump_json(Json(c.value)), c.text);
    }
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()})
        EXPECT_EQ(dump_json(Json(bad)), "null");
}

// Every double reads back bit for bit, and the text keeps the form: no "+",
// no leading zero in an exponent, a point or an exponent always.
TEST(JsonWriter, FloatsReadBackExactly) {
    std::mt19937_64 random(5);
    for (int i = 0; i < 400000; ++i) {
        // Any bit pattern, or a decimal of up to 19 digits scaled into or near the positional range.
        double value = 0;
        if (i % 2 == 0) {
            const std::uint64_t bits = random();
            std::memcpy(&value, &bits, sizeof value);
        } else {
            const auto digits = static_cast<double>(random() >> (random() % 64));
            value = digits * std::pow(10.0, static_cast<int>(random() % 30) - 22);
        }
        if (!std::isfinite(value)) continue;
        std::string text;
        append_json_number(text, value);
        const double back = std::strtod(text.c_str(), nullptr);
        ASSERT_EQ(std::memcmp(&back, &value, sizeof value), 0) << text;
        ASSERT_EQ(text.find('+'), std::string::npos) << text;
        ASSERT_EQ(text.find("e0"), std::string::npos) << text;
        ASSERT_EQ(text.find("e-0"), std::string::npos) << text;
        ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
        const double size = std::fabs(value);
        ASSERT_EQ(text.find('e') == std::string::npos, size == 0 || (size >= 0.00001 && size < 1e16)) << text;
    }
}

// Row values, stored documents and indented text all take the same form.
TEST(JsonWriter, FloatsTheSameOnEveryRoad) {
    std::string document;
    ASSERT_TRUE(append_json_document(document, R"({"x":1e20,"y":100000000000000000000,"z":[1E-7,2.50,3e0]})"));
    EXPECT_EQ(document, R"({"x":1e20,"y":1e20,"z":[1e-7,2.5,3.0]})");
    EXPECT_EQ(dump_json(Json::parse(document)), document);

    RowSet rows;
    rows.begin_row();
    rows.add_double(1e20);
    rows.add_double(-0.0);
    rows.add_json(Json::object({{"x", 1e-6}}));
    rows.end_row();
    EXPECT_EQ(rows.text(), R"([1e20,-0.0,{"x":1e-6}])");
    EXPECT_EQ(dump_json(Json::object({{"x", 1e20}, {"y", Json::array({0.5})}}), 2),
              "{\n  \"x\": 1e20,\n  \"y\": [\n    0.5\n  ]\n}");
}

// Apart from floats, the writer's text is the library's, compact and indented.
TEST(JsonWriter, MatchesTheLibraryForEverythingButFloats) {
    Json texts = Json::array();
    Json keyed = Json::object();
    for (const auto& text : kHardTexts) {
        texts.push_back(text);
        keyed[text] = text;
    }
    const Json values[] = {
        nullptr, true, false, 0, -1, std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(), "x\u2028y", Json::array(), Json::object(), texts, keyed,
        Json::parse(R"({"z":1,"a":[[],{},[null,[true,{"b":{"c":[]}}]]],"m":{"":""}})"),
        Json::array({Json::array({Json::array()}), Json::object({{"k", Json::array({1, 2})}})}),
    };
    for (const Json& value : values)
        for (int indent : {-1, 0, 2, 4})
            EXPECT_EQ(dump_json(value, indent), library_text(value, indent)) << indent;
    EXPECT_EQ(dump_json(keyed), library_text(keyed));

    std::mt19937 random(11);
    for (int i = 0; i < 2000; ++i) {
        const Json value = random_value(random, 4);
        ASSERT_EQ(dump_json(value), library_text(value)) << i;
        ASSERT_EQ(dump_json(value, 2), library_text(value, 2)) << i;
    }
}

// Drivers may build values nested far deeper than any stack would allow a
// recursive writer.
TEST(JsonWriter, WritesDeeplyNestedValues) {
    constexpr std::size_t kDepth = 300000;
    const std::string arrays = std::string(kDepth, '[') + "1" + std::string(kDepth, ']');
    EXPECT_EQ(dump_json(Json::parse(arrays)), arrays);

    std::string objects;
    for (std::size_t i = 0; i < kDepth; ++i) objects += R"({"k":[)";
    for (std::size_t i = 0; i < kDepth; ++i) objects += "]}";
    EXPECT_EQ(dump_json(Json::parse(objects)), objects);
}

// Each literal keeps the library's number when the writer writes that number
// back, and its own text when it does not (past 64 bits, more digits than the
// double keeps, below its range).
TEST(ExactParse, NumbersKeepTheirTypeOrTheirDigits) {
    enum Kind { Integer, Unsigned, Float, Exact };
    const struct {
        const char* literal;
        Kind kind;
        const char* written;
    } cases[] = {
        // the library reads a literal without a sign as unsigned
        {"0", Unsigned, "0"}, {"-0", Integer, "0"}, {"42", Unsigned, "42"}, {"-42", Integer, "-42"},
        {"-9223372036854775808", Integer, "-9223372036854775808"},
        {"9007199254740993", Unsigned, "9007199254740993"},
        {"9223372036854775808", Unsigned, "9223372036854775808"},
        {"18446744073709551615", Unsigned, "18446744073709551615"},
        // integers past 64 bits: a float only when its shortest digits are the literal's
        {"18446744073709551616", Exact, "18446744073709551616"},
        {"-9223372036854775809", Exact, "-9223372036854775809"},
        {"12345678901234567890123456789", Exact, "12345678901234567890123456789"},
        {"1180591620717411303424", Exact, "1180591620717411303424"},  // 2^70: the double holds it, the writer does not
        {"100000000000000000000", Float, "1e20"},
        {"-100000000000000000000", Float, "-1e20"},
        // decimals that read back
        {"-0.0", Float, "-0.0"}, {"0.0", Float, "0.0"}, {"0.1", Float, "0.1"}, {"0.10", Float, "0.1"},
        {"1e20", Float, "1e20"}, {"1E20", Float, "1e20"}, {"1e+20", Float, "1e20"}, {"1e0002", Float, "100.0"},
        {"2.5e+3", Float, "2500.0"}, {"1e-7", Float, "1e-7"}, {"-1.5E-7", Float, "-1.5e-7"},
        {"0.30000000000000004", Float, "0.30000000000000004"}, {"123456789012345.6", Float, "123456789012345.6"},
        {"1.0000000000000000000000", Float, "1.0"}, {"0.000000000000000000000000000001", Float, "1e-30"},
        {"1.7976931348623157e308", Float, "1.7976931348623157e308"}, {"5e-324", Float, "5e-324"},
        {"2.2250738585072014e-308", Float, "2.2250738585072014e-308"}, {"0e-400", Float, "0.0"},
        {"3.0e0", Float, "3.0"},
        // decimals that do not
        {"0.12345678901234567890123", Exact, "0.12345678901234567890123"},
        {"-0.12345678901234567890123", Exact, "-0.12345678901234567890123"},
        {"1.00000000000000000000001", Exact, "1.00000000000000000000001"},
        {"9007199254740993.0", Exact, "9007199254740993.0"},
        {"0.1000000000000000055511151231257827", Exact, "0.1000000000000000055511151231257827"},
        {"1.2345678901234567891e-5", Exact, "1.2345678901234567891e-5"},
        {"123456789012345678901234567890123456789E-3", Exact, "123456789012345678901234567890123456789E-3"},
        {"1e-400", Exact, "1e-400"}, {"4.9e-324", Exact, "4.9e-324"},  // below the range, or written as 5e-324
        {"1.00000000000000000000000000000000000000000000000000000000000000000000000000000000000001", Exact,
         "1.00000000000000000000000000000000000000000000000000000000000000000000000000000000000001"},
    };
    for (const auto& c : cases) {
        const Json value = parse_json_exact(c.literal);
        EXPECT_EQ(dump_json(value), c.written) << c.literal;
        const auto literal = exact_number_text(value);
        EXPECT_EQ(literal.has_value(), c.kind == Exact) << c.literal;
        if (c.kind == Exact) {
            EXPECT_EQ(*literal, c.literal);
            EXPECT_STREQ(json_type_name(value), "number");
            continue;
        }
        // Anything else is the library's own value, type and bits alike.
        const Json library = Json::parse(c.literal);
        EXPECT_EQ(value.type(), library.type()) << c.literal;
        EXPECT_EQ(value.is_number_integer() && !value.is_number_unsigned(), c.kind == Integer) << c.literal;
        EXPECT_EQ(value.is_number_unsigned(), c.kind == Unsigned) << c.literal;
        EXPECT_EQ(value.is_number_float(), c.kind == Float) << c.literal;
        if (c.kind == Float) {
            const double ours = value.get<double>(), theirs = library.get<double>();
            EXPECT_EQ(std::memcmp(&ours, &theirs, sizeof ours), 0) << c.literal;
        }
    }
}

// A decimal's significant digits and the power of ten of its first one ("" for zero).
std::pair<std::string, long> decimal_of(const std::string& text) {
    std::string digits;
    long point = 0;
    std::size_t i = text[0] == '-' ? 1 : 0;
    bool fraction = false;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        if (text[i] == '.') fraction = true;
        else if (!fraction) digits += text[i], ++point;
        else digits += text[i];
    }
    const long exponent = i < text.size() ? std::stol(text.substr(i + 1)) : 0;
    const auto first = digits.find_first_not_of('0');
    if (first == std::string::npos) return {"", 0};
    digits = digits.substr(first, digits.find_last_not_of('0') + 1 - first);
    return {digits, point - static_cast<long>(first) + exponent};
}

// Random decimals of up to 20 digits: a float exactly when the double's
// shortest text is the literal's number.
TEST(ExactParse, FloatOrDigitsAsTheShortestTextDecides) {
    std::mt19937_64 random(7);
    for (int i = 0; i < 200000; ++i) {
        const int digits = 1 + static_cast<int>(random() % 20);
        std::string mantissa;
        for (int d = 0; d < digits; ++d) mantissa += static_cast<char>('0' + random() % 10);
        std::string literal = mantissa.substr(0, 1 + random() % mantissa.size());
        literal.erase(0, std::min(literal.find_first_not_of('0'), literal.size() - 1));  // JSON has no leading zeros
        if (literal.size() < mantissa.size()) literal += "." + mantissa.substr(literal.size());
        if (random() % 2) literal += "e" + std::to_string(static_cast<int>(random() % 660) - 340);
        if (random() % 2) literal.insert(0, "-");
        const double value = std::strtod(literal.c_str(), nullptr);
        if (!std::isfinite(value)) continue;  // the library refuses those
        std::string written;
        append_json_number(written, value);
        const Json parsed = parse_json_exact(literal);
        if (parsed.is_number_integer()) continue;  // the library's integer
        ASSERT_EQ(exact_number_text(parsed).has_value(), decimal_of(written) != decimal_of(literal))
            << literal << " " << written;
    }
}

// Apart from exact numbers the tree is the library's: members in order, the
// last of a repeated name, strings unescaped, the same refusals.
TEST(ExactParse, OtherwiseTheLibrarysTree) {
    const char* texts[] = {
        R"({"z":1,"a":[[],{},[null,[true,{"b":{"c":[]}}]]],"m":{"":""}})",
        R"({"k":1,"j":2,"k":3})", R"(  [1, -2, 3.5, "\u00e9\ud83d\ude00\n", false] )", R"("top")", "7", "null",
        R"({"a":{"a":{"a":[{"a":{}}]}}})",
    };
    for (const char* text : texts) EXPECT_EQ(parse_json_exact(text), Json::parse(text)) << text;
    std::mt19937 random(3);
    for (int i = 0; i < 2000; ++i) {
        const std::string text = dump_json(random_value(random, 4));
        ASSERT_EQ(parse_json_exact(text), Json::parse(text)) << text;
    }
    for (const char* bad : {"", "[1,]", R"({"a":1} x)", "[1e400]", "{\"a\"", "01", "[\"\\x\"]"}) {
        EXPECT_TRUE(parse_json_exact(bad, false).is_discarded()) << bad;
        EXPECT_THROW(parse_json_exact(bad), Json::exception) << bad;
    }
    try {
        parse_json_exact(R"({"a":[1,2}})");
        ADD_FAILURE();
    } catch (const Json::parse_error& e) {
        EXPECT_EQ(e.byte, 10u);
    }
}

// Exact numbers anywhere in a tree are written as their literals, in every layout.
TEST(JsonWriter, WritesExactNumbersAsTheirDigits) {
    const std::string text =
        R"({"key":12345678901234567890123456789,"list":[0.12345678901234567890123,1,{"n":-1e-400}],"f":0.5})";
    const Json value = parse_json_exact(text);
    EXPECT_EQ(dump_json(value), text);
    EXPECT_EQ(dump_json(value["list"], 1), "[\n 0.12345678901234567890123,\n 1,\n {\n  \"n\": -1e-400\n }\n]");
    RowSet rows;
    rows.begin_row();
    rows.add_json(value["key"]);
    rows.end_row();
    EXPECT_EQ(rows.text(), "[12345678901234567890123456789]");
    // A binary value of another subtype is no number.
    const Json other = Json::binary({0x31}, 7);
    EXPECT_FALSE(exact_number_text(other).has_value());
    EXPECT_FALSE(exact_number_text(Json::binary({0x31})).has_value());
    EXPECT_EQ(dump_json(other), library_text(other));
}
