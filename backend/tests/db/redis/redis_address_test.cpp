// The driver's address rules and its answers that need no server.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "call_error.hpp"
#include "db/redis/redis.hpp"
#include "db/redis/redis_url.hpp"

using namespace qdb;

namespace {

ConnectionConfig profile(std::optional<std::string> database = std::nullopt,
                         std::optional<std::string> connection_string = std::nullopt) {
    ConnectionConfig c;
    c.id = "r";
    c.name = "r";
    c.driver = DriverType::Redis;
    c.host = "cache.example";
    c.port = 6380;
    c.username = "u";
    c.password = "p";
    c.database = std::move(database);
    c.connectionString = std::move(connection_string);
    return c;
}

using qdb::test::error_of;

}  // namespace

TEST(RedisAddress, DatabaseIndexOfTheProfile) {
    const std::pair<std::optional<std::string>, int> cases[] = {
        {std::nullopt, 0}, {"", 0}, {"-1", 0}, {"256", 0}, {" 3", 0}, {"3a", 0}, {"+", 0}, {"-", 0},
        {"++3", 0},        {"+3", 3}, {"003", 3}, {"255", 255}, {"7", 7},
    };
    for (const auto& [database, index] : cases)
        EXPECT_EQ(RedisDriver::connect(profile(database)).db_index(), index) << database.value_or("(absent)");
    EXPECT_EQ(parse_db_index("x", 9), 9);
    EXPECT_EQ(parse_db_index("", 16), 16);
}

TEST(RedisAddress, BaseAddressFromProfileOrConnectionString) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "redis://cache.example:6380"},
        {" \t ", "redis://cache.example:6380"},
        {"  redis://:s3cret@h:7000/4 \n", "redis://:s3cret@h:7000"},
        {"rediss://h:7000/", "rediss://h:7000/"},
        {"redis://h:7000", "redis://h:7000"},
    };
    for (const auto& [text, base] : cases) EXPECT_EQ(RedisDriver::connect(profile("2", text)).base_url(), base);
}

TEST(RedisAddress, UrlOfEachAttempt) {
    auto with = [](std::string user, std::string password, std::optional<std::string> cs = std::nullopt) {
        ConnectionConfig c = profile("0", std::move(cs));
        c.username = std::move(user);
        c.password = std::move(password);
        return RedisDriver::connect(c);
    };
    EXPECT_EQ(build_redis_url(with("", "p@ss"), "redis", 3), "redis://:p%40ss@cache.example:6380/3");
    EXPECT_EQ(build_redis_url(with("user", ""), "redis", 0), "redis://cache.example:6380/0");
    EXPECT_EQ(build_redis_url(with("a user", "é:/ %"), "rediss", 1),
              "rediss://a%20user:%C3%A9%3A%2F%20%25@cache.example:6380/1");
    EXPECT_EQ(build_redis_url(with("x", "y", "redis://:pw@h:1/9"), "rediss", 2), "rediss://:pw@h:1/2");
    EXPECT_EQ(percent_encode_redis_userinfo("AZaz09-._~"), "AZaz09-._~");

    // What the connection makes of it: the credentials decoded again.
    const RedisAddress a = parse_redis_url(build_redis_url(with("a user", "p@ss w:rd/%"), "rediss", 7));
    EXPECT_TRUE(a.tls);
    EXPECT_EQ(a.host, "cache.example");
    EXPECT_EQ(a.port, 6380);
    EXPECT_EQ(a.username, "a user");
    EXPECT_EQ(a.password, "p@ss w:rd/%");
    EXPECT_EQ(a.db, 7);
    const RedisAddress v6 = parse_redis_url("redis://[::1]/0");
    EXPECT_EQ(v6.host, "::1");
    EXPECT_EQ(v6.port, 6379);
    EXPECT_FALSE(v6.password);
}

TEST(RedisAddress, AddressesThatDoNotParse) {
    const std::pair<std::string, std::string> cases[] = {
        {"nonsense", "Database error: Invalid Redis URL: Redis URL did not parse"},
        {"http://h:1", "Database error: Invalid Redis URL: URL provided is not a redis URL"},
        {"redis://:pw@:1", "Database error: Invalid Redis URL: Missing hostname"},
        {"redis://h:port", "Database error: Invalid Redis URL: Invalid port"},
        {"redis://h:1/x1", "Database error: Invalid Redis URL: Invalid database number"},
    };
    for (const auto& [text, error] : cases)
        EXPECT_EQ(error_of([&] { RedisDriver::connect(profile("0", text)); }), error) << text;
}

TEST(RedisConsole, CommandLineWords) {
    using Words = std::vector<std::string>;
    const std::pair<std::string, Words> cases[] = {
        {"get k", {"get", "k"}},
        {"  set    \"my key\"\tv  ", {"set", "my key", "v"}},
        {"set 'it\"s' \"it's\"", {"set", "it\"s", "it's"}},
        {"set a\\ b 'c\\'", {"set", "a\\", "b", "c\\"}},  // no escape character
        {"a\"b c\"d", {"ab cd"}},
        {"echo \"\" ''", {"echo"}},
        {"echo \"unterminated  text", {"echo", "unterminated  text"}},
        {"echo 'one\ntwo'", {"echo", "one\ntwo"}},
        {"get\r\nk\r\n", {"get\r", "k"}},  // a carriage return is part of the word
        {"   ", {}},
        {"\"\"", {}},
        {"", {}},
    };
    for (const auto& [line, words] : cases) EXPECT_EQ(split_redis_command_line(line), words) << line;
}

TEST(RedisConsole, AnswersWithoutAServer) {
    RedisDriver driver = RedisDriver::connect(profile());
    const auto columns = driver.list_columns("0", "not a type");
    ASSERT_EQ(columns.size(), 3u);
    EXPECT_EQ(Json(to_json(columns[0])).dump(), R"({"name":"key","dataType":"String","isNullable":false,"isPrimaryKey":true})");
    EXPECT_EQ(Json(to_json(columns[1])).dump(), R"({"name":"value","dataType":"String","isNullable":true,"isPrimaryKey":false})");
    EXPECT_EQ(Json(to_json(columns[2])).dump(), R"({"name":"ttl","dataType":"Integer","isNullable":false,"isPrimaryKey":false})");
    EXPECT_TRUE(driver.list_foreign_keys("0").empty());
    EXPECT_EQ(error_of([&] { driver.get_table_ddl("0", "string"); }), "Invalid input: DDL is not supported for Redis");
    const std::string refusal = "Invalid input: Redis does not support column operations";
    EXPECT_EQ(error_of([&] { driver.add_column("0", "t", "c", "int", true, std::nullopt); }), refusal);
    EXPECT_EQ(error_of([&] { driver.drop_column("0", "t", "c"); }), refusal);
    EXPECT_EQ(error_of([&] { driver.rename_column("0", "t", "c", "d"); }), refusal);
    EXPECT_EQ(error_of([&] { driver.modify_column("0", "t", "c", "int", true, "1"); }), refusal);
    EXPECT_EQ(error_of([&] { driver.replace_document("0", "t", Json::object(), Json::object()); }),
              "Invalid input: replace_document is only supported for MongoDB");
}
