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
