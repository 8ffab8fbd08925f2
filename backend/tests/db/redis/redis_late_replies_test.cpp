// A reply more ahead of one the server holds back: once the replies due
// have been read nothing more is waiting, yet every reply from the extra one
// on was another command's. Whatever each call takes from an odd reply, the
// stream must still be shown in step, or the call fails; and a reply that
// could not be read at all fails it too.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "call_error.hpp"
#include "db/driver.hpp"
#include "db/redis/redis.hpp"
#include "scripted_redis.hpp"

namespace qdb::test {
namespace {

// A server that holds the string keys a, b and c (a's value v-a, and so
// on) in one of 4 databases, but for the commands `answers` names: by name
// and last word ("TTL a", "SCAN zset", "CONFIG databases"), or by name;
// none: the peer sends what it has and hangs up there.
using Answers = std::map<std::string, std::optional<std::string>>;
std::optional<std::string> bytes_for(const Answers& answers, const std::vector<std::string>& command) {
    const std::string& name = command.front();
    if (const auto given = answers.find(name + " " + command.back()); given != answers.end()) return given->second;
    if (const auto given = answers.find(name); given != answers.end()) return given->second;
    if (name == "SCAN") return "*2\r\n$1\r\n0\r\n*3\r\n$1\r\nc\r\n$1\r\na\r\n$1\r\nb\r\n";
    if (name == "GET") return "$3\r\nv-" + command.at(1) + "\r\n";
    if (name == "TTL") return ":-1\r\n";
    if (name == "TYPE") return "+string\r\n";
    if (name == "CONFIG") return "*2\r\n$9\r\ndatabases\r\n$1\r\n4\r\n";
    return "+PONG\r\n";
}

using Call = std::function<std::string(RedisDriver&)>;

std::string answered(const Call& call, const Answers& answers) {
    ScriptedRedis peer([&](const std::vector<std::string>& command) { return bytes_for(answers, command); });
    RedisDriver driver = RedisDriver::connect(profile_for(peer));
    std::string shown;
    const std::string error = error_of([&] { shown = call(driver); });
    return error == "no error" ? shown : error;
}

const Call kPage = [](RedisDriver& d) { return d.get_rows("0", "string", 50, 0, {}).rows.text(); };
const Call kKeyB = [](RedisDriver& d) {
    return d.get_rows("0", "string", 50, 0, {{"and", "key", "eq", std::string("b")}}).rows.text();
};
const Call kTables = [](RedisDriver& d) {
    std::string names;
    for (const TableInfo& table : d.list_tables("0")) names += (names.empty() ? "" : ",") + table.name;
    return names;
};
const Call kDatabases = [](RedisDriver& d) {
    std::string names;
    for (const std::string& name : d.list_databases()) names += (names.empty() ? "" : ",") + name;
    return names;
};

const std::string kNoTtl = "-NOPERM this user has no permissions to run the 'ttl' command\r\n";
const std::string kPush = ">2\r\n$7\r\nmessage\r\n$1\r\nx\r\n";
const std::string kAbc = "*2\r\n$1\r\n0\r\n*3\r\n$1\r\nc\r\n$1\r\na\r\n$1\r\nb\r\n";

struct CallCase {
    const char* what;
    const Call& call;
    Answers answers;
    std::string shown;
};

TEST(RedisLateReplies, AReplyMoreAheadOfALateOneFailsTheCall) {
    const CallCase cases[] = {
        // Sound, and falling back on what the server refused or could not tell.
        {"page", kPage, {}, R"(["a","v-a",-1],["b","v-b",-1],["c","v-c",-1])"},
        {"page, ttl refused", kPage, {{"TTL", kNoTtl}}, R"(["a","v-a",-1],["b","v-b",-1],["c","v-c",-1])"},
        {"page, ttl refused, PONG late", kPage, {{"TTL", kNoTtl}, {"PING", "<late>+PONG\r\n"}},
         R"(["a","v-a",-1],["b","v-b",-1],["c","v-c",-1])"},
        {"tables", kTables, {}, "string,hash,list,set,zset"},
        {"tables, zset late", kTables, {{"SCAN zset", "<late>" + kAbc}}, "string,hash,list,set,zset"},
        {"databases", kDatabases, {}, "0,1,2,3"},
        {"databases, CONFIG refused", kDatabases, {{"CONFIG", "-ERR unknown command 'CONFIG'\r\n"}},
         "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15"},
        // Out of step: the last reply late, so that nothing is left waiting once the due ones are read.
        {"page, ttl refused, a reply more", kPage,
         {{"TTL", kNoTtl}, {"TTL a", kNoTtl + ":5\r\n"}, {"PING", "<late>+PONG\r\n"}},
         wrong_answer("PING", "an error")},
        {"page, ttl refused, a push", kPage,
         {{"TTL", kNoTtl}, {"TTL a", kNoTtl + kPush}, {"PING", "<late>+PONG\r\n"}},
         wrong_answer("PING", "an error")},
        {"page, values and ttl refused, a reply more", kPage,
         {{"TTL", kNoTtl}, {"GET", "-NOPERM get\r\n"}, {"GET a", "-NOPERM get\r\n-NOPERM get\r\n"},
          {"PING", "<late>+PONG\r\n"}},
         wrong_answer("PING", "an error")},
        {"tables, :7 ahead", kTables, {{"SCAN string", ":7\r\n" + kAbc}, {"SCAN zset", "<late>" + kAbc}},
         wrong_answer("PING", "an array of 2 values")},
        {"databases, :7 ahead", kDatabases, {{"CONFIG", ":7\r\n<late>*2\r\n$9\r\ndatabases\r\n$1\r\n4\r\n"}},
         wrong_answer("PING", "an array of 2 values")},
        {"page of no keys, a reply more", kPage, {{"SCAN", ":7\r\n<late>" + kAbc}},
         wrong_answer("PING", "an array of 2 values")},
        {"key b, a reply more", kKeyB, {{"TYPE", ":7\r\n<late>+string\r\n"}}, wrong_answer("PING", "a status")},
    };
    for (const CallCase& c : cases) EXPECT_EQ(answered(c.call, c.answers), c.shown) << c.what;
}

// The line lost before or inside a probe's reply, a reply that breaks the
// protocol, one past what a reply may hold: the probe was not answered, so
// the catalogue does not fall back as for an odd answer; the call fails.
TEST(RedisLateReplies, AProbeNotReadFailsTheCatalogue) {
    const std::string closed = "Database error: Connection closed by the server";
    const std::string too_many = "Database error: The reply holds more than 16,777,216 values";
    const std::string too_large = "Database error: The reply is larger than 512 MiB";
    const std::string bad_length = "Database error: Protocol error: invalid length 'x' after '$'";
    const CallCase cases[] = {
        {"tables, hung up at hash", kTables, {{"SCAN hash", std::nullopt}}, closed},
        {"tables, hung up inside hash's reply", kTables,
         {{"SCAN hash", "*2\r\n$1\r\n0\r\n*1\r\n$1"}, {"SCAN list", std::nullopt}}, closed},
        {"tables, a broken length", kTables, {{"SCAN hash", "*2\r\n$1\r\n0\r\n*1\r\n$x\r\n"}}, bad_length},
        {"tables, too many names", kTables, {{"SCAN set", "*2\r\n$1\r\n0\r\n*20000000\r\n"}}, too_many},
        {"databases, hung up at CONFIG", kDatabases, {{"CONFIG", std::nullopt}}, closed},
        {"databases, a broken length", kDatabases, {{"CONFIG", "*2\r\n$9\r\ndatabases\r\n$x\r\n"}}, bad_length},
        {"databases, too large a count", kDatabases, {{"CONFIG", "*2\r\n$9\r\ndatabases\r\n$600000000\r\n"}},
         too_large},
    };
    for (const CallCase& c : cases) EXPECT_EQ(answered(c.call, c.answers), c.shown) << c.what;
}

// A key filtered by its exact name is looked up by TYPE; a reply of another
// shape finds no key, as a SCAN reply of another shape ends a scan.
TEST(RedisLateReplies, AnOddTypeReplyFindsNoKey) {
    const std::pair<std::string, std::string> cases[] = {
        {"+string\r\n", R"(["b","v-b",-1])"},
        {"$6\r\nstring\r\n", R"(["b","v-b",-1])"},
        {"+hash\r\n", ""},
        {":7\r\n", ""},
        {"*1\r\n+string\r\n", ""},
        {"$-1\r\n", ""},
        {"-ERR no\r\n", "Database error: ERR no"},
    };
    for (const auto& [type, shown] : cases) EXPECT_EQ(answered(kKeyB, {{"TYPE", type}}), shown) << type;
}

}  // namespace
}  // namespace qdb::test
