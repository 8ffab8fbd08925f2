// What the driver remembers of served keys stays bounded, and names shown
// alike are told apart by the grid they were served in.
#include <gtest/gtest.h>

#include "db/redis/redis_session.hpp"
#include "db/redis/resp_codec.hpp"

using namespace qdb;
using namespace qdb::redis;

TEST(RedisServedKeys, OldestHalfIsDroppedPastTheBound) {
    ServedKeys served(2);
    for (const char* key : {"a", "b", "c"}) served.remember(0, key, key, "list", std::nullopt);
    EXPECT_TRUE(served.find(0, "a"));
    for (const char* key : {"d", "e"}) served.remember(0, key, key, "list", std::nullopt);
    EXPECT_FALSE(served.find(0, "a"));
    EXPECT_FALSE(served.find(0, "b"));
    for (const char* key : {"c", "d", "e"}) EXPECT_TRUE(served.find(0, key)) << key;
    EXPECT_FALSE(served.find(1, "e"));
}

TEST(RedisServedKeys, NamesShownAlike) {
    const std::string shown = "k\xEF\xBF\xBD";
    ServedKeys served;
    served.remember(0, "k\xff", shown, "hash", std::nullopt);
    served.remember(0, shown, shown, "string", std::nullopt);
    served.remember(0, "k\xfe", shown, "string", std::nullopt);
    EXPECT_EQ(served.names_shown_as(0, "hash", shown), std::vector<std::string>{"k\xff"});
    EXPECT_EQ(served.names_shown_as(0, "string", shown).size(), 2u);
    served.forget(0, "k\xfe");
    EXPECT_EQ(served.names_shown_as(0, "string", shown), std::vector<std::string>{shown});
    EXPECT_TRUE(served.names_shown_as(1, "hash", shown).empty());
}

// The digest is of the content, not of the order the server lists it in.
TEST(RedisServedKeys, DigestIgnoresHashAndSetOrderOnly) {
    const auto wire_bulk = [](const std::string& text) {
        return "$" + std::to_string(text.size()) + "\r\n" + text + "\r\n";
    };
    const auto parsed = [](const std::string& bytes) {
        RespParser parser;
        parser.feed(bytes);
        return *parser.next();
    };
    const auto bulk = [&](const std::string& text) { return parsed(wire_bulk(text)); };
    const auto array = [&](const std::vector<std::string>& items) {
        std::string bytes = "*" + std::to_string(items.size()) + "\r\n";
        for (const std::string& item : items) bytes += wire_bulk(item);
        return parsed(bytes);
    };
    EXPECT_EQ(content_digest("hash", array({"a", "1", "b", "2"})), content_digest("hash", array({"b", "2", "a", "1"})));
    EXPECT_NE(content_digest("hash", array({"a", "1", "b", "2"})), content_digest("hash", array({"a", "2", "b", "1"})));
    EXPECT_EQ(content_digest("set", array({"x", "y"})), content_digest("set", array({"y", "x"})));
    EXPECT_NE(content_digest("list", array({"x", "y"})), content_digest("list", array({"y", "x"})));
    EXPECT_NE(content_digest("list", array({"ab", "c"})), content_digest("list", array({"a", "bc"})));
    EXPECT_NE(content_digest("list", array({"x"})), content_digest("set", array({"x"})));
    EXPECT_EQ(content_digest("set", parsed("*3\r\n:12\r\n$1\r\na\r\n:-7\r\n")),
              content_digest("set", array({"a", "-7", "12"})));
    EXPECT_EQ(content_digest("string", array({"x"})), std::nullopt);
    EXPECT_EQ(content_digest("hash", bulk("x")), std::nullopt);
}

// Long names held whole (those shown alike, which writes look up by what
// the page showed) are bounded by their bytes too, not only by their count.
TEST(RedisServedKeys, LongNamesHeldWholeAreBoundedInBytes) {
    ServedKeys served;
    const std::string pad(64 * 1024, 'n');
    const std::string shown = pad + "\xEF\xBF\xBD";
    for (int i = 0; i < 1'000; ++i) served.remember(0, pad + "\xff" + std::to_string(i), shown, "string", std::nullopt);
    EXPECT_FALSE(served.find(0, pad + "\xff" "0"));
    EXPECT_TRUE(served.find(0, pad + "\xff" "999"));
    EXPECT_EQ(served.names_shown_as(0, "string", shown).back(), pad + "\xff" "999");
}

// Past a few hundred bytes a name is known by its digest: a thousand names
// of 64 KiB are all remembered, each told from names that differ from it in
// one byte or in length, and forgotten alone.
TEST(RedisServedKeys, LongNamesAreKnownByTheirDigest) {
    ServedKeys served;
    const std::string pad(64 * 1024, 'n');
    for (int i = 0; i < 1'000; ++i) served.remember(0, pad + std::to_string(i), pad, "string", std::nullopt);
    const std::string kept = pad + "7", short_one(256, 'n'), long_one(257, 'n');
    served.remember(0, short_one, short_one, "hash", std::nullopt);
    served.remember(0, long_one, long_one, "list", std::nullopt);
    struct Case {
        std::string name;
        std::uint8_t db;
        const char* type;  // as remembered, or nullptr for none
    };
    const Case cases[] = {
        {pad + "0", 0, "string"},
        {kept, 0, "string"},
        {pad + "999", 0, "string"},
        {pad + "1000", 0, nullptr},
        {pad + "8", 1, nullptr},  // another database
        {pad.substr(1) + "o7", 0, nullptr},  // the same length, one byte apart
        {pad, 0, nullptr},
        {short_one, 0, "hash"},
        {long_one, 0, "list"},
        {std::string(258, 'n'), 0, nullptr},
    };
    for (const Case& c : cases) {
        const auto found = served.find(c.db, c.name);
        EXPECT_EQ(found ? found->type : "none", c.type ? c.type : "none") << c.name.size() << " bytes";
    }
    served.forget(0, kept);
    EXPECT_FALSE(served.find(0, kept));
    EXPECT_TRUE(served.find(0, pad + "70"));
    EXPECT_TRUE(served.find(0, pad + "6"));
}
