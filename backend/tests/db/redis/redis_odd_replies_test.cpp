// Replies in step but of a shape their command does not usually give, as a
// limited or unusual server sends them: the catalogue and key pages fall
// back as for a failed read. And edits whose answer is never heard, the bound
// passed or the connection closed by disconnect: once the write has gone
// out, the failure says that it may have been made.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "call_error.hpp"
#include "db/driver.hpp"
#include "db/redis/redis.hpp"
#include "scripted_redis.hpp"

namespace qdb::test {
namespace {

using namespace std::chrono_literals;

const std::string kSixteen = "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15";

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ",") + name;
    return text;
}

// The databases a peer lists that answers CONFIG GET with `config`.
std::string databases_answering(const std::string& config) {
    ScriptedRedis peer([&](const std::vector<std::string>& command) {
        return command.front() == "CONFIG" ? config : std::string("+PONG\r\n");
    });
    RedisDriver driver = RedisDriver::connect(profile_for(peer));
    std::string names;
    const std::string error = error_of([&] { names = joined(driver.list_databases()); });
    return error == "no error" ? names : error;
}

// The types a peer lists that holds a key of every type, and answers the
// probe of `type` with `answer`.
std::string types_answering(const std::string& type, const std::string& answer) {
    ScriptedRedis peer([&](const std::vector<std::string>& command) -> std::string {
        if (command.front() != "SCAN") return "+PONG\r\n";
        if (command.back() == type) return answer;
        return "*2\r\n$1\r\n0\r\n*1\r\n$1\r\nk\r\n";
    });
    RedisDriver driver = RedisDriver::connect(profile_for(peer));
    std::string names;
    const std::string error = error_of([&] {
        for (const TableInfo& table : driver.list_tables("0")) names += (names.empty() ? "" : ",") + table.name;
    });
    return error == "no error" ? names : error;
}

TEST(RedisOddReplies, TheCatalogueFallsBack) {
    EXPECT_EQ(databases_answering("*2\r\n$9\r\ndatabases\r\n$1\r\n4\r\n"), "0,1,2,3");
    EXPECT_EQ(databases_answering("+OK\r\n"), kSixteen);
    EXPECT_EQ(databases_answering("*1\r\n$9\r\ndatabases\r\n"), kSixteen);
    EXPECT_EQ(databases_answering(":4\r\n"), kSixteen);
    EXPECT_EQ(databases_answering("*2\r\n$9\r\ndatabases\r\n:4\r\n"), kSixteen);

    EXPECT_EQ(types_answering("none", ""), "string,hash,list,set,zset");
    EXPECT_EQ(types_answering("hash", "+OK\r\n"), "string,list,set,zset");
    EXPECT_EQ(types_answering("list", "*1\r\n$1\r\n0\r\n"), "string,hash,set,zset");
    EXPECT_EQ(types_answering("zset", "$1\r\n0\r\n"), "string,hash,list,set");
    EXPECT_EQ(types_answering("set", "*2\r\n$1\r\n0\r\n+OK\r\n"), "string,hash,list,zset");
}

// A SCAN of another shape ends the scan with the keys found so far; a value
// or ttl of another shape shows as a failed read does.
TEST(RedisOddReplies, APageFallsBack) {
    const std::string sound = R"(["a","a1",-1],["b","b1",-1],["c","c1",-1])";
    struct Case {
        std::string table;
        std::map<std::string, std::string> answers;
        std::string page;
    };
    const Case cases[] = {
        {"string", {}, sound},
        {"string", {{"SCAN", "+OK\r\n"}}, ""},
        {"string", {{"SCAN", "*1\r\n$1\r\n0\r\n"}}, ""},
        {"string", {{"SCAN", ":0\r\n"}}, ""},
        // The cursor and names as the server gave them, of other kinds than usual.
        {"string", {{"SCAN", "*2\r\n+0\r\n*1\r\n$1\r\nb\r\n"}}, R"(["b","b1",-1])"},
        {"string", {{"SCAN", "*2\r\n:0\r\n+OK\r\n"}}, ""},
        {"string", {{"SCAN", "*3\r\n$1\r\n0\r\n*1\r\n$1\r\na\r\n$1\r\nx\r\n"}}, R"(["a","a1",-1])"},
        {"string", {{"GET b", ":7\r\n"}}, R"(["a","a1",-1],["b",null,-1],["c","c1",-1])"},
        {"string", {{"GET b", "+OK\r\n"}}, R"(["a","a1",-1],["b",null,-1],["c","c1",-1])"},
        {"string", {{"TTL b", "$2\r\n10\r\n"}}, R"(["a","a1",-1],["b","b1",-1],["c","c1",-1])"},
        {"string", {{"TTL b", "+OK\r\n"}}, R"(["a","a1",-1],["b","b1",-1],["c","c1",-1])"},
        {"string", {{"TTL c", "*1\r\n:5\r\n"}}, R"(["a","a1",-1],["b","b1",-1],["c","c1",-1])"},
        {"hash", {{"HGETALL b", "*3\r\n$1\r\nf\r\n$1\r\nv\r\n$1\r\ng\r\n"}},
         R"(["a","{\"f\":\"a1\"}",-1],["b","{\"f\":\"v\"}",-1],["c","{\"f\":\"c1\"}",-1])"},
        {"hash", {{"HGETALL b", ":1\r\n"}}, R"(["a","{\"f\":\"a1\"}",-1],["b","{}",-1],["c","{\"f\":\"c1\"}",-1])"},
        {"zset", {{"ZRANGE b", "$1\r\nm\r\n"}},
         R"(["a","[{\"member\":\"m\",\"score\":1.0}]",-1],["b","[]",-1],["c","[{\"member\":\"m\",\"score\":1.0}]",-1])"},
        {"set", {{"SMEMBERS b", "%0\r\n"}}, R"(["a","[\"a1\"]",-1],["b","[]",-1],["c","[\"c1\"]",-1])"},
        {"list", {{"LRANGE a", "+OK\r\n"}, {"TTL a", "+OK\r\n"}}, R"(["a","[]",-1],["b","[\"b1\"]",-1],["c","[\"c1\"]",-1])"},
    };
    for (const Case& c : cases) {
        std::string what = c.table;
        for (const auto& [command, answer] : c.answers) what += " " + command + " " + answer;
        EXPECT_EQ(page_answering(c.table, c.answers), c.page) << what;
    }
}

// A scan that meets a reply of another shape after some pages pages what it found.
TEST(RedisOddReplies, AScanEndsWhereItsReplyHasAnotherShape) {
    ScriptedRedis peer([](const std::vector<std::string>& command) -> std::string {
        const std::string& name = command.front();
        if (name == "SCAN") return command.at(1) == "0" ? "*2\r\n$2\r\n17\r\n*1\r\n$1\r\nb\r\n" : "+OK\r\n";
        if (name == "GET") return "$2\r\nb1\r\n";
        if (name == "TTL") return ":-1\r\n";
        return "+PONG\r\n";
    });
    RedisDriver driver = RedisDriver::connect(profile_for(peer));
    EXPECT_EQ(driver.get_rows("0", "string", 50, 0, {}).rows.text(), R"(["b","b1",-1])");
    EXPECT_EQ(peer.commands("SCAN"), 2);
}

// A page whose stream is out of step fails, and what it read is not taken
// for what the keys hold: a key an earlier page served is deleted as served.
TEST(RedisOddReplies, AFailedPageLeavesWhatEarlierPagesServed) {
    int scans = 0;
    bool in_multi = false;
    ScriptedRedis peer([&](const std::vector<std::string>& command) -> std::string {
        const std::string& name = command.front();
        if (name == "EXEC") in_multi = false;
        if (in_multi) return "+QUEUED\r\n";
        if (name == "SCAN") return ++scans, "*2\r\n$1\r\n0\r\n*3\r\n$1\r\nc\r\n$1\r\na\r\n$1\r\nb\r\n";
        // The second page gets a reply more after a's ttl.
        if (name == "TTL") return command.at(1) == "a" && scans == 2 ? ":-1\r\n:-1\r\n" : ":-1\r\n";
        if (name == "GET") return "$2\r\n" + command.at(1) + "1\r\n";
        if (name == "MULTI") in_multi = true;
        if (name == "WATCH" || name == "MULTI") return "+OK\r\n";
        if (name == "TYPE") return "+string\r\n";
        if (name == "PTTL") return ":-1\r\n";
        if (name == "EXEC") return "*1\r\n:1\r\n";
        return "+PONG\r\n";
    });
    RedisDriver driver = RedisDriver::connect(profile_for(peer));
    EXPECT_EQ(driver.get_rows("0", "string", 50, 0, {}).rows.text(), R"(["a","a1",-1],["b","b1",-1],["c","c1",-1])");
    EXPECT_EQ(error_of([&] { driver.get_rows("0", "string", 50, 0, {}); }),
              "Database error: Protocol error: the server answered PING with an integer, which it never answers");
    EXPECT_EQ(error_of([&] { driver.delete_row("0", "string", Json{{"key", "b"}}); }), "no error");
    EXPECT_EQ(peer.commands("EXEC"), 1);
}

class RedisUnheardEdits : public ::testing::Test {
protected:
    void SetUp() override { set_answer_bound(300ms); }
    void TearDown() override { set_answer_bound(30s); }
};

// The answers of a sound server to an update or delete of the string k,
// but for the command named `held`, which gets `answer` (none: the peer
// hangs up there; empty: no answer at all, nor to what follows it).
struct EditPeer {
    EditPeer(std::string held, std::optional<std::string> answer)
        : peer([this, held, answer](const std::vector<std::string>& command) -> std::optional<std::string> {
              const std::string& name = command.front();
              if (holding) return std::string();
              if (name == "EXEC") in_multi = false;
              if (name == held) {
                  holding = answer && answer->empty();
                  return answer;
              }
              if (name == "PING") return "+PONG\r\n";
              if (in_multi) return "+QUEUED\r\n";
              if (name == "MULTI") in_multi = true;
              if (name == "WATCH" || name == "MULTI") return "+OK\r\n";
              if (name == "TYPE") return "+string\r\n";
              if (name == "PTTL") return ":-1\r\n";
              if (name == "GET") return "$3\r\nold\r\n";
              if (name == "INFO") return "$22\r\nredis_version:7.0.15\r\n\r\n";
              if (name == "EXEC") return "*2\r\n+OK\r\n$3\r\nnew\r\n";
              if (name == "SET") return "+OK\r\n";
              if (name == "DEL") return ":1\r\n";
              return "-ERR unexpected\r\n";
          }) {}
    bool in_multi = false;
    bool holding = false;
    ScriptedRedis peer;
};

TEST_F(RedisUnheardEdits, OnceTheWriteHasGoneOutTheFailureSaysItMayHaveBeenMade) {
    const std::string no_answer = "Database error: The server did not answer within 300 ms";
    const std::string closed = "Database error: Connection closed by the server";
    const std::string may = "; the edit may have been written";
    const auto update = [](RedisDriver& d) { d.update_row("0", "string", Json{{"key", "k"}}, Json{{"value", "new"}}); };
    const auto insert = [](RedisDriver& d) { d.insert_row("0", "string", Json{{"key", "k"}, {"value", "new"}}); };
    const auto remove = [](RedisDriver& d) { d.delete_row("0", "string", Json{{"key", "k"}}); };
    struct Case {
        const char* what;
        std::function<void(RedisDriver&)> edit;
        std::string held;
        std::optional<std::string> answer;
        std::string error;
        int execs;  // EXEC sent
    };
    const Case cases[] = {
        {"update, EXEC unanswered", update, "EXEC", "", no_answer + may, 1},
        {"update, hung up at EXEC", update, "EXEC", std::nullopt, closed + may, 1},
        {"insert, SET unanswered", insert, "SET", "", no_answer + may, 0},
        {"insert, hung up at SET", insert, "SET", std::nullopt, closed + may, 0},
        {"delete, DEL unanswered", remove, "DEL", "", no_answer + may, 0},
        // Before the write has gone out nothing can have been written.
        {"update, MULTI unanswered", update, "MULTI", "", no_answer, 0},
        {"update, hung up at MULTI", update, "MULTI", std::nullopt, closed, 0},
    };
    for (const Case& c : cases) {
        EditPeer peer(c.held, c.answer);
        RedisDriver driver = RedisDriver::connect(profile_for(peer.peer));
        EXPECT_EQ(error_of([&] { c.edit(driver); }), c.error) << c.what;
        EXPECT_EQ(peer.peer.commands("EXEC"), c.execs) << c.what;
    }
}

// A reply of the write's own kind ahead of one held back: the write's
// answer is not shown to be its own, so it may or may not have been made.
TEST(RedisEditAnswers, OneAheadOfALateOneSaysTheEditMayHaveBeenMade) {
    const std::string may = "; the edit may have been written";
    const auto update = [](RedisDriver& d) { d.update_row("0", "string", Json{{"key", "k"}}, Json{{"value", "new"}}); };
    const auto insert = [](RedisDriver& d) { d.insert_row("0", "string", Json{{"key", "k"}, {"value", "new"}}); };
    const auto remove = [](RedisDriver& d) { d.delete_row("0", "string", Json{{"key", "k"}}); };
    const std::string exec = "*2\r\n+OK\r\n$3\r\nnew\r\n";
    const auto wrong = wrong_answer;
    struct Case {
        const char* what;
        std::function<void(RedisDriver&)> edit;
        std::string held, answer, error;
    };
    const Case cases[] = {
        {"insert", insert, "SET", "+OK\r\n", "no error"},
        {"insert, OK ahead of a late null", insert, "SET", "+OK\r\n<late>$-1\r\n", wrong("PING", "a null") + may},
        {"insert, null ahead of a late OK", insert, "SET", "$-1\r\n<late>+OK\r\n", wrong("PING", "OK") + may},
        {"delete", remove, "DEL", ":1\r\n", "no error"},
        {"delete, 1 ahead of a late 0", remove, "DEL", ":1\r\n<late>:0\r\n", wrong("PING", "an integer") + may},
        {"update", update, "EXEC", exec, "no error"},
        {"update, done ahead of a late null", update, "EXEC", exec + "<late>*-1\r\n", wrong("PING", "a null") + may},
    };
    for (const Case& c : cases) {
        EditPeer peer(c.held, c.answer);
        RedisDriver driver = RedisDriver::connect(profile_for(peer.peer));
        EXPECT_EQ(error_of([&] { c.edit(driver); }), c.error) << c.what;
    }
}

// Disconnect ends the wait for the answer, not the write the server took.
TEST(RedisDisconnectedEdits, OnceTheWriteHasGoneOutTheFailureSaysItMayHaveBeenMade) {
    const std::string disconnected = "Database error: The connection was closed by disconnect";
    const std::string may = "; the edit may have been written";
    const auto update = [](RedisDriver& d) { d.update_row("0", "string", Json{{"key", "k"}}, Json{{"value", "new"}}); };
    const auto insert = [](RedisDriver& d) { d.insert_row("0", "string", Json{{"key", "k"}, {"value", "new"}}); };
    const auto remove = [](RedisDriver& d) { d.delete_row("0", "string", Json{{"key", "k"}}); };
    struct Case {
        const char* what;
        std::function<void(RedisDriver&)> edit;
        std::string held;  // unanswered; disconnect comes once the peer has it
        std::string error;
    };
    const Case cases[] = {
        {"update, at EXEC", update, "EXEC", disconnected + may},
        {"insert, at SET", insert, "SET", disconnected + may},
        {"delete, at DEL", remove, "DEL", disconnected + may},
        {"update, at MULTI", update, "MULTI", disconnected},
    };
    for (const Case& c : cases) {
        EditPeer peer(c.held, "");
        RedisDriver driver = RedisDriver::connect(profile_for(peer.peer));
        auto edit = std::async(std::launch::async, [&] { return error_of([&] { c.edit(driver); }); });
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (peer.peer.commands(c.held) == 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        driver.interrupt();
        EXPECT_EQ(edit.get(), c.error) << c.what;
    }
}

}  // namespace
}  // namespace qdb::test
