// What pages remember of long key names, through the command layer: bounded
// while the connection pages, given back when it is disconnected. And the
// peak of a page whose one value is a hash of millions of fields.
#include <malloc.h>

#include <fstream>

#include "commands/args.hpp"
#include "commands/commands.hpp"
#include "raw_redis.hpp"
#include "redis_fixture.hpp"
#include "state/app_state.hpp"

using namespace qdb;
using namespace qdb::test;

namespace {

std::size_t status_mib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return std::stoul(line.substr(field.size() + 1)) / 1024;
    return 0;
}
std::size_t resident_mib() { return status_mib("VmRSS"); }

class RedisServedMemory : public RedisServerTest {};

}  // namespace

#if !defined(__SANITIZE_ADDRESS__)
TEST_F(RedisServedMemory, LongNamesStayBoundedAndGoAtDisconnect) {
    mallopt(M_TOP_PAD, 256 * 1024 * 1024);  // as the program runs
    // 3,000 keys of 16 KiB names: 48 MiB of names, more than a connection remembers.
    const std::string pad(16 * 1024 - 8, 'n');
    for (int batch = 0; batch < 30; ++batch) {
        std::string command = "MSET";
        for (int i = 0; i < 100; ++i) command += " " + pad + std::to_string(100'000 + batch * 100 + i) + " v";
        run(command);
    }
    AppState state;
    const Json config{{"id", "mem"}, {"name", "mem"}, {"driver", "redis"}, {"host", plain_profile().host},
                      {"port", plain_profile().port}, {"username", ""}, {"password", ""}};
    const std::size_t before = resident_mib();
    connect(state, Args("connect", Json{{"config", config}}));
    for (int page = 0; page < 12; ++page) {  // twice through
        const Json args{{"connectionId", "mem"}, {"database", db().name()}, {"table", "string"},
                        {"limit", 500}, {"offset", page % 6 * 500}, {"filters", Json::array()}};
        get_rows(state, Args("get_rows", args));
    }
    const std::size_t paged = resident_mib();
    disconnect(state, Args("disconnect", Json{{"connectionId", "mem"}}));
    const std::size_t after = resident_mib();
    std::printf("resident: %zu MiB before, %zu MiB after paging 48 MiB of names, %zu MiB after disconnect\n", before,
                paged, after);
    EXPECT_LT(paged - before, 128u);  // 32 MiB remembered, and what the allocator keeps of freed halves
    EXPECT_LT(after - std::min(after, before), 16u);
}

// 15 string keys with names of 4 MiB, made by the server itself so that
// the test holds none of them: the page holds the names once beside its
// answer (about as much again), not a copy in each of the scan, the
// commands and what the driver remembers.
TEST_F(RedisServedMemory, LongNamesOfAPageAreHeldOnceBesideTheAnswer) {
    mallopt(M_TOP_PAD, 256 * 1024 * 1024);  // as the program runs
    RawRedis raw(env_port("QDB_REDIS_PORT"), db().index());
    ASSERT_EQ(raw.call({"EVAL",
                        "for i = 1, 15 do redis.call('SET', string.format('n:%06d:', i) .. "
                        "string.rep('x', 4194304 - 9), '1') end return 15",
                        "0"}),
              "15");
    AppState state;
    const Json config{{"id", "names"}, {"name", "names"}, {"driver", "redis"}, {"host", plain_profile().host},
                      {"port", plain_profile().port}, {"username", ""}, {"password", ""}};
    connect(state, Args("connect", Json{{"config", config}}));
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const std::size_t before = resident_mib();
    std::size_t answer = 0;
    {
        const Json args{{"connectionId", "names"}, {"database", db().name()}, {"table", "string"},
                        {"limit", 100}, {"offset", 0}, {"filters", Json::array()}};
        ReplyValue page = get_rows(state, Args("get_rows", args));
        for (const std::string& piece : std::move(page).into_pieces()) answer += piece.size();
    }
    const std::size_t growth = status_mib("VmHWM") - before;
    std::printf("15 names of 4 MiB: answer %zu MiB, peak growth %zu MiB\n", answer >> 20, growth);
    EXPECT_GT(answer, std::size_t{60} << 20);
    // 60 MiB of names, an answer of 60 MiB, one name's commands, and what the allocator keeps
    EXPECT_LT(growth, 160u);
    disconnect(state, Args("disconnect", Json{{"connectionId", "names"}}));
}

// 5,000,000 fields "1" to "5000000", each holding its own number: a reply of
// 124 MiB (with its value records, 353 MiB), an answer of 112 MiB.
TEST_F(RedisServedMemory, AHashOfFiveMillionFieldsPeaksWithinThePageBound) {
    mallopt(M_TOP_PAD, 256 * 1024 * 1024);  // as the program runs
    RawRedis raw(env_port("QDB_REDIS_PORT"), db().index());
    for (int from = 1; from <= 5'000'000; from += 10'000) {
        std::vector<std::string> hset{"HSET", "h"};
        for (int i = from; i < from + 10'000; ++i) hset.insert(hset.end(), 2, std::to_string(i));
        ASSERT_EQ(raw.call(hset), "10000");
    }
    ASSERT_EQ(run("HLEN h").rows.text(), "[5000000]");
    AppState state;
    const Json config{{"id", "hash"}, {"name", "hash"}, {"driver", "redis"}, {"host", plain_profile().host},
                      {"port", plain_profile().port}, {"username", ""}, {"password", ""}};
    connect(state, Args("connect", Json{{"config", config}}));
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const std::size_t before = resident_mib();
    std::size_t answer = 0;
    {
        const Json args{{"connectionId", "hash"}, {"database", db().name()}, {"table", "hash"},
                        {"limit", 50}, {"offset", 0}, {"filters", Json::array()}};
        ReplyValue page = get_rows(state, Args("get_rows", args));
        for (const std::string& piece : std::move(page).into_pieces()) answer += piece.size();
    }
    const std::size_t growth = status_mib("VmHWM") - before;
    std::printf("a hash of 5,000,000 fields: answer %zu MiB, peak growth %zu MiB\n", answer >> 20, growth);
    EXPECT_GT(answer, std::size_t{110} << 20);
    EXPECT_LT(growth, 640u);
    disconnect(state, Args("disconnect", Json{{"connectionId", "hash"}}));
}
#endif
