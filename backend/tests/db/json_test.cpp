#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

#include "db/json.hpp"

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
        for (int indent : {-1, 0, 2, 4}) EXPECT_EQ(dump_json(value, indent), library_text(value, indent)) << indent;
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
