// Answers no Redis server gives, from a scripted peer on a free port: a
// scan whose cursor never comes back to 0, replies that announce more
// values than any server holds, names of a MiB, a peer that hangs up.
#include <gtest/gtest.h>

#include <malloc.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "call_error.hpp"
#include "db/redis/redis.hpp"
#include "db/redis/resp_codec.hpp"
#include "scripted_redis.hpp"

namespace qdb::test {
namespace {

// A scan ends at its bound of keys looked at, and says that it did not
// reach the end rather than answer an empty page.
TEST(RedisHostile, ScanWithoutEndStopsAtItsBoundAndSaysSo) {
    ScriptedRedis peer([](const std::vector<std::string>& command) -> std::string {
        if (command.front() == "SCAN") return "*2\r\n$2\r\n17\r\n*0\r\n";  // no keys, and more to come
        return "+PONG\r\n";
    });
    RedisDriver driver = RedisDriver::connect(profile_for(peer));
    const std::vector<FilterCondition> pattern{{"and", "key", "like", "user:%"}};
    for (const std::vector<FilterCondition>& filters : {std::vector<FilterCondition>{}, pattern})
        EXPECT_EQ(error_of([&] { driver.get_rows("0", "string", 50, 0, filters); }),
                  "Invalid input: The key scan looked at 20,000,000 keys without reaching the end of the database; "
                  "filter on one exact key name (eq) to read that key directly");
    EXPECT_EQ(peer.commands("SCAN"), 2 * 20'000);
}

// A filter that names one key reads it without walking the key space.
TEST(RedisHostile, AnExactKeyFilterScansNothing) {
    ScriptedRedis peer([](const std::vector<std::string>& command) -> std::string {
        const std::string& name = command.front();
        if (name == "SCAN") return "*2\r\n$2\r\n17\r\n*0\r\n";
        if (name == "TYPE") return command.at(1) == "user:7" ? "+string\r\n" : "+hash\r\n";
        if (name == "GET") return "$5\r\nseven\r\n";
        if (name == "TTL") return ":-1\r\n";
        return "+PONG\r\n";
    });
    RedisDriver driver = RedisDriver::connect(profile_for(peer));
    const auto page = [&](const char* op, const char* key) {
        return driver.get_rows("0", "string", 50, 0, {{"and", "key", op, key}}).rows.text();
    };
    EXPECT_EQ(page("eq", "user:7"), R"(["user:7","seven",-1])");
    EXPECT_EQ(page("like", "user:7"), R"(["user:7","seven",-1])");
    EXPECT_EQ(page("eq", "user:8"), "");  // a key of another type
    EXPECT_EQ(peer.commands("SCAN"), 0);
}

TEST(RedisHostile, AnInflatedCountIsRefusedAtOnce) {
    // Four billion values announced, then nulls for as long as the client reads.
    const std::string inflated = "*4294967296\r\n" + [] {
        std::string nulls;
        for (int i = 0; i < 100'000; ++i) nulls += "_\r\n";
        return nulls;
    }();
    ScriptedRedis peer([&](const std::vector<std::string>& command) {
        return command.front() == "PING" ? std::string("+PONG\r\n") : inflated;
    });
    RedisDriver driver = RedisDriver::connect(profile_for(peer));
    EXPECT_EQ(error_of([&] { driver.execute_query("LRANGE big 0 -1", "0"); }),
              "Database error: Redis error: The reply holds more than 16,777,216 values");
}


// A page of the keys a, b and c of `table`, where the read of b's value is
// answered with `answer` (none: the peer hangs up there) and every other
// read as a server would.
std::string page_answering_b(const std::string& table, std::optional<std::string> answer,
                             std::string ttl_of_b = ":-1\r\n") {
    ScriptedRedis peer([&](const std::vector<std::string>& command) -> std::optional<std::string> {
        const std::string& name = command.front();
        if (name == "SCAN") return "*2\r\n$1\r\n0\r\n*3\r\n$1\r\nc\r\n$1\r\na\r\n$1\r\nb\r\n";
        if (name == "TTL") return command.at(1) == "b" ? ttl_of_b : ":-1\r\n";
        if (name == "PING") return "+PONG\r\n";
        if (command.at(1) == "b") return answer;
        if (name == "GET") return "$1\r\n1\r\n";
        if (name == "HGETALL") return "*2\r\n$1\r\nf\r\n$1\r\nv\r\n";
        if (name == "ZRANGE") return "*2\r\n$1\r\nm\r\n$1\r\n1\r\n";
        return "*1\r\n$1\r\nx\r\n";
    });
    RedisDriver driver = RedisDriver::connect(profile_for(peer));
    std::string page;
    const std::string error = error_of([&] { page = driver.get_rows("0", table, 50, 0, {}).rows.text(); });
    return error == "no error" ? page : error;
}

// What the server answered may fall back (an error reply, nil); what the
// client could not read fails the page instead of showing as an empty value.
TEST(RedisHostile, OnlyTheServersOwnAnswersFallBack) {
    const std::string wrong_type = "-WRONGTYPE Operation against a key holding the wrong kind of value\r\n";
    EXPECT_EQ(page_answering_b("string", wrong_type), R"(["a","1",-1],["b",null,-1],["c","1",-1])");
    EXPECT_EQ(page_answering_b("list", wrong_type), R"(["a","[\"x\"]",-1],["b","[]",-1],["c","[\"x\"]",-1])");
    EXPECT_EQ(page_answering_b("hash", "*-1\r\n", ":-2\r\n"),
              R"(["a","{\"f\":\"v\"}",-1],["b","{}",-2],["c","{\"f\":\"v\"}",-1])");
    EXPECT_EQ(page_answering_b("string", "$-1\r\n", "-ERR no ttl\r\n"), R"(["a","1",-1],["b",null,-1],["c","1",-1])");

    EXPECT_EQ(page_answering_b("string", std::nullopt), "Database error: Connection closed by the server");
    EXPECT_EQ(page_answering_b("set", std::nullopt), "Database error: Connection closed by the server");
    EXPECT_EQ(page_answering_b("string", "$1\r\n12\r\n"),
              "Database error: Protocol error: a string after '$' is not followed by CR LF");

    // More values announced than one reply may hold: a list of 17,000,000
    // members, a hash or sorted set one pair past half that count.
    const std::string too_many =
        "Database error: The value of key 'b' passes 16,777,216 values, the most one reply may hold "
        "(a hash's fields and values count one each, as do a sorted set's members and scores)";
    const auto announcing = [](std::uint64_t values) {
        std::string answer = "*" + std::to_string(values) + "\r\n";
        for (int i = 0; i < 1000; ++i) answer += "$1\r\nx\r\n";
        return answer;
    };
    EXPECT_EQ(page_answering_b("list", announcing(17'000'000)), too_many);
    EXPECT_EQ(page_answering_b("hash", announcing(2 * 8'388'609)), too_many);
    EXPECT_EQ(page_answering_b("zset", announcing(2 * 8'388'609)), too_many);
}

// A reply's line ends at CR LF alone, and a length is digits: a bare LF or
// a signed length fails the page instead of shifting replies onto other keys
// (or waiting for a CR that never comes).
TEST(RedisHostile, ALineEndsAtCrLfAndALengthIsDigits) {
    const std::string bare_lf = "Database error: Protocol error: a reply line ends in LF without CR";
    struct Case {
        std::string table, value_of_b, ttl_of_b, page;
    };
    const Case cases[] = {
        {"list", "*1\r\n$1\r\nx\r\n", "+OK\n", bare_lf},  // b's TTL would swallow c's value
        {"list", "*2\r\n+a\n+b\r\n", ":-1\r\n", bare_lf},
        {"string", "+one\n", ":-1\r\n", bare_lf},  // would take b's TTL and wait for one more reply
        {"string", "-ERR no\nvalue\r\n", ":-1\r\n", bare_lf},
        {"string", "$1\r\nx\r\n", ":5\n", bare_lf},
        {"hash", "*2\r\n$+1\r\nf\r\n$1\r\nv\r\n", ":-1\r\n",
         "Database error: Protocol error: invalid length '+1' after '$'"},
        {"list", "*+1\r\n$1\r\nx\r\n", ":-1\r\n", "Database error: Protocol error: invalid length '+1' after '*'"},
        // Sound replies around them read as before.
        {"list", "*1\r\n$3\r\na\nb\r\n", ":7\r\n",
         R"(["a","[\"x\"]",-1],["b","[\"a\\nb\"]",7],["c","[\"x\"]",-1])"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(page_answering_b(c.table, c.value_of_b, c.ttl_of_b), c.page) << c.table << " " << c.value_of_b;
}

// Each command has one reply: a reply more, or a null followed by what a
// list would hold, fails the page instead of showing each value under the
// key after its own (or no key at all), and so does a negative length.
TEST(RedisHostile, RepliesPastTheCommandsFailThePage) {
    const std::string out_of_step =
        "Database error: Protocol error: the server sent bytes past the replies to the commands it was sent";
    const std::string scan = "*2\r\n$1\r\n0\r\n*3\r\n$1\r\nc\r\n$1\r\na\r\n$1\r\nb\r\n";
    struct Case {
        std::string table;
        std::map<std::string, std::string> answers;
        std::string page;
    };
    const Case cases[] = {
        // The reply more moves the last one due onto the PING that ends the page.
        {"list", {{"LRANGE b", "*0\r\n$2\r\nb1\r\n$2\r\nb2\r\n"}}, wrong_answer("PING", "an array of 1 values")},
        {"zset", {{"ZRANGE b", "*-1\r\n$1\r\nm\r\n$1\r\n1\r\n"}}, wrong_answer("PING", "an array of 2 values")},
        {"list", {{"LRANGE b", ":1099\r\n*1\r\n$2\r\nb1\r\n"}}, wrong_answer("PING", "an integer")},
        {"list", {{"LRANGE a", "-ERR x\r\n*1\r\n$2\r\na1\r\n"}}, wrong_answer("PING", "an integer")},
        {"string", {{"TTL a", ":1099\r\n:-1\r\n"}}, wrong_answer("PING", "an integer")},
        {"string", {{"TTL b", "-ERR x\r\n:-1\r\n"}}, wrong_answer("PING", "an integer")},
        {"string", {{"TTL c", ":-1\r\n:5\r\n"}}, wrong_answer("PING", "an integer")},  // after the page's last reply
        {"string", {{"SCAN", "+OK\r\n" + scan}}, out_of_step},  // not a page of no keys
        {"string", {{"PING", "+PONG\r\n+OK\r\n"}}, out_of_step},  // before any reply is due
        {"list", {{"LRANGE b", "*-2\r\n"}}, "Database error: Protocol error: negative length -2 after '*'"},
        {"string", {{"GET b", "$-2\r\n"}}, "Database error: Protocol error: negative length -2 after '$'"},
        {"hash", {{"HGETALL b", "*2\r\n$-3\r\n$1\r\nv\r\n"}}, "Database error: Protocol error: negative length -3 after '$'"},
        // Sound pages read as before: a null list is the empty one.
        {"zset", {{"ZRANGE b", "*-1\r\n"}}, R"(["a","[{\"member\":\"m\",\"score\":1.0}]",-1],["b","[]",-1],)"
                                              R"(["c","[{\"member\":\"m\",\"score\":1.0}]",-1])"},
        {"string", {}, R"(["a","a1",-1],["b","b1",-1],["c","c1",-1])"},
    };
    for (const Case& c : cases) {
        std::string what = c.table;
        for (const auto& [command, answer] : c.answers) what += " " + command + " " + answer;
        EXPECT_EQ(page_answering(c.table, c.answers), c.page) << what;
    }
}

// The count bound is of the values a reply holds: a list of exactly
// 16,777,216 members, or a map of half as many pairs, is read on (here into
// a byte the protocol does not know); one value more is refused by count.
TEST(RedisHostile, TheValueBoundCountsTheValuesHeld) {
    const std::string unknown_byte = "Protocol error: unexpected byte 0x01 where a reply begins";
    const std::string too_many =
        "Database error: The value of key 'b' passes 16,777,216 values, the most one reply may hold "
        "(a hash's fields and values count one each, as do a sorted set's members and scores)";
    const std::string held = "$1\r\nx\r\n$1\r\ny\r\n\x01";
    EXPECT_EQ(page_answering_b("list", "*16777216\r\n" + held), "Database error: " + unknown_byte);
    EXPECT_EQ(page_answering_b("hash", "*16777216\r\n" + held), "Database error: " + unknown_byte);
    EXPECT_EQ(page_answering_b("zset", "*16777216\r\n" + held), "Database error: " + unknown_byte);
    EXPECT_EQ(page_answering_b("list", "*16777217\r\n" + held), too_many);

    const std::pair<std::string, std::string> console[] = {
        {"*16777216\r\n", unknown_byte},
        {"%8388608\r\n", unknown_byte},
        {"*1\r\n*16777215\r\n", unknown_byte},
        {"%8388609\r\n", "The reply holds more than 16,777,216 values"},
        {"*2\r\n*16777215\r\n", "The reply holds more than 16,777,216 values"},
    };
    for (const auto& [header, error] : console) {
        ScriptedRedis peer([&](const std::vector<std::string>& command) {
            return command.front() == "PING" ? std::string("+PONG\r\n") : header + held;
        });
        RedisDriver driver = RedisDriver::connect(profile_for(peer));
        EXPECT_EQ(error_of([&] { driver.execute_query("LRANGE big 0 -1", "0"); }), "Database error: Redis error: " + error)
            << header;
    }
}

// A reply more that came before the last one due (a push, a stray value,
// held back or not) fails the page instead of moving values onto other keys.
TEST(RedisHostile, AReplyMoreBeforeTheLastFailsThePage) {
    const auto wrong = wrong_answer;
    const std::string push = ">2\r\n$7\r\nmessage\r\n$1\r\nx\r\n";
    struct Case {
        std::string table;
        std::map<std::string, std::string> answers;
        std::string page;
    };
    const Case cases[] = {
        // A value more before the last TTL, the last one held back.
        {"string", {{"TTL", ":1042\r\n"}, {"TTL c", ":5\r\n<pause>:1042\r\n"}}, wrong("PING", "an integer")},
        {"string", {{"GET b", push + "$2\r\nb1\r\n"}, {"TTL c", "<pause>:-1\r\n"}}, wrong("PING", "an integer")},
        {"string", {{"GET c", "$2\r\nzz\r\n$2\r\nc1\r\n"}, {"TTL c", "<pause>:-1\r\n"}}, wrong("PING", "an integer")},
        {"hash", {{"TTL a", ":-1\r\n" + push}, {"TTL c", "<pause>:-1\r\n"}}, wrong("PING", "an integer")},
        {"list", {{"LRANGE b", ":3\r\n*1\r\n$2\r\nb1\r\n"}, {"TTL c", "<pause>:-1\r\n"}}, wrong("PING", "an integer")},
        {"string", {{"PING", "+PONG\r\n"}, {"TTL c", ":-1\r\n"}}, R"(["a","a1",-1],["b","b1",-1],["c","c1",-1])"},
        // An error reply is the command's own, and falls back as before.
        {"string", {{"GET b", "-ERR no\r\n"}, {"TTL c", "-ERR no\r\n"}}, R"(["a","a1",-1],["b",null,-1],["c","c1",-1])"},
        {"set", {{"SMEMBERS b", "~1\r\n$1\r\nm\r\n"}}, R"(["a","[\"a1\"]",-1],["b","[\"m\"]",-1],["c","[\"c1\"]",-1])"},
    };
    for (const Case& c : cases) {
        std::string what = c.table;
        for (const auto& [command, answer] : c.answers) what += " " + command + " " + answer;
        EXPECT_EQ(page_answering(c.table, c.answers), c.page) << what;
    }
}

// An edit reads the key and writes it with replies of the kinds its commands
// answer; one of another kind, even inside EXEC's reply, fails the edit.
TEST(RedisHostile, AnEditTakesOnlyRepliesItsCommandsAnswer) {
    const std::string info = "redis_version:7.0.15\r\n";
    const std::map<std::string, std::string> sound = {
        {"WATCH", "+OK\r\n"},
        {"TYPE", "+string\r\n"},
        {"PTTL", ":-1\r\n"},
        {"GET", "$3\r\nold\r\n"},
        {"INFO", "$" + std::to_string(info.size()) + "\r\n" + info + "\r\n"},
        {"MULTI", "+OK\r\n"},
        {"EXEC", "*2\r\n+OK\r\n$3\r\nnew\r\n"},
    };
    const auto edit_answering = [&](const std::map<std::string, std::string>& changed) {
        std::map<std::string, std::string> answers = sound;
        for (const auto& [command, answer] : changed) answers[command] = answer;
        bool in_multi = false;  // a command inside MULTI is answered "queued SET" or +QUEUED
        ScriptedRedis peer([&](const std::vector<std::string>& command) -> std::string {
            const std::string& name = command.front();
            if (name == "PING") return "+PONG\r\n";
            if (name == "EXEC") in_multi = false;
            if (in_multi) {
                const auto queued = answers.find("queued " + name);
                return queued == answers.end() ? "+QUEUED\r\n" : queued->second;
            }
            if (name == "MULTI") in_multi = true;
            const auto given = answers.find(name);
            return given == answers.end() ? "-ERR unexpected\r\n" : given->second;
        });
        RedisDriver driver = RedisDriver::connect(profile_for(peer));
        return error_of([&] { driver.update_row("0", "string", Json{{"key", "k"}}, Json{{"value", "new"}}); });
    };
    const auto wrong = wrong_answer;
    EXPECT_EQ(edit_answering({}), "no error");
    EXPECT_EQ(edit_answering({{"WATCH", ":1\r\n"}}), wrong("WATCH", "an integer"));
    EXPECT_EQ(edit_answering({{"TYPE", "$6\r\nstring\r\n"}}), wrong("TYPE", "a bulk string"));
    EXPECT_EQ(edit_answering({{"TYPE", "+a type\r\n"}}), wrong("TYPE", "a status"));
    EXPECT_EQ(edit_answering({{"MULTI", "+QUEUED\r\n"}}), wrong("MULTI", "a status"));
    // Once EXEC has gone out, a reply that is not its own leaves unknown whether it ran.
    const std::string may = "; the edit may have been written";
    EXPECT_EQ(edit_answering({{"queued SET", "+OK\r\n"}}), wrong("SET", "OK") + may);
    EXPECT_EQ(edit_answering({{"EXEC", ":2\r\n"}}), wrong("EXEC", "an integer") + may);
    EXPECT_EQ(edit_answering({{"EXEC", "*2\r\n:1\r\n$3\r\nnew\r\n"}}), wrong("SET", "an integer"));
    EXPECT_EQ(edit_answering({{"EXEC", "*2\r\n+OK\r\n*0\r\n"}}), wrong("GET", "an array of 0 values"));
}

// A server that takes no more clients, or none from afar (protected mode),
// writes why and hangs up: that is what the caller reads, whether the line
// fails on the client's write or on its read, as the connection's failure
// whatever the database number.
TEST(RedisHostile, ARefusalBeforeHangingUpIsShown) {
    const std::string denied =
        "DENIED Redis is running in protected mode because protected mode is enabled and no password is set for the "
        "default user.";
    const std::string failed = "Database error: Redis connection failed: " + denied + " (" + denied + ")";
    ScriptedRedis peer([](const std::vector<std::string>&) { return std::string("+PONG\r\n"); }, "-" + denied + "\r\n");
    for (const std::string database : {"0", "3"}) {
        for (const std::string password : {"", "pw"}) {
            ConnectionConfig profile = profile_for(peer);
            profile.database = database;
            profile.password = password;
            RedisDriver driver = RedisDriver::connect(profile);
            const std::string calls[] = {
                error_of([&] { driver.ping(); }),
                error_of([&] { driver.get_rows(database, "string", 10, 0, {}); }),
                error_of([&] { driver.execute_query("GET k", std::nullopt); }),
                error_of([&] { driver.list_databases(); }),
                error_of([&] { driver.list_tables(database); }),
                error_of([&] { driver.insert_row(database, "string", Json{{"key", "k"}, {"value", "v"}}); }),
                error_of([&] { driver.delete_row(database, "string", Json{{"key", "k"}}); }),
            };
            for (const std::string& error : calls)
                EXPECT_EQ(error, failed) << "db " << database << ", password '" << password << "'";
        }
    }
}

std::size_t proc_status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1));
    return 0;
}

// Key names of a MiB each, from a cursor that comes back to 0 only after
// `offered` of them (so that a client without a bound ends at all), `per_reply`
// in each SCAN reply.
struct LongNames {
    std::size_t offered = 0;
    std::size_t per_reply = 0;
};

TEST(RedisHostile, TheNamesOfOneScanAreBoundInBytes) {
    constexpr std::size_t kMiB = 1 << 20;
    for (const LongNames names : {LongNames{200, 1}, LongNames{70, 70}}) {
        std::atomic<std::size_t> sent{0};
        ScriptedRedis peer([&](const std::vector<std::string>& command) -> std::optional<std::string> {
            const std::string& name = command.front();
            if (name == "PING") return "+PONG\r\n";
            if (name == "TTL") return ":-1\r\n";
            if (name != "SCAN") return "$-1\r\n";
            if (sent >= names.offered) return "*2\r\n$1\r\n0\r\n*0\r\n";
            std::string answer = "*2\r\n$2\r\n17\r\n*" + std::to_string(names.per_reply) + "\r\n";
            for (std::size_t i = 0; i < names.per_reply; ++i) {
                std::string key = std::to_string(sent++) + ":";
                key.resize(kMiB, 'n');
                answer += "$" + std::to_string(key.size()) + "\r\n" + key + "\r\n";
            }
            return answer;
        });
        RedisDriver driver = RedisDriver::connect(profile_for(peer));
        mallopt(M_TOP_PAD, 256 * 1024 * 1024);  // as the program runs
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
        const std::size_t before = proc_status_kib("VmRSS");
        const std::string error = error_of([&] { driver.get_rows("0", "string", 50, 0, {}); });
        const std::size_t growth = (proc_status_kib("VmHWM") - before) / 1024;
        std::printf("%zu names of 1 MiB, %zu a reply: %zu sent, peak growth %zu MiB\n", names.offered,
                    names.per_reply, sent.load(), growth);
        EXPECT_EQ(error, "Invalid input: The names of the keys found pass 64 MiB; narrow the key filter")
            << names.per_reply;
        EXPECT_LE(sent.load(), 70u);
#if !defined(__SANITIZE_ADDRESS__)
        EXPECT_LT(growth, 256u);  // the names kept and one SCAN reply; the sanitizer's own memory would count
#endif
    }
}

}  // namespace
}  // namespace qdb::test
