// What pages remember of long key names, through the command layer: bounded
// while the connection pages, given back when it is disconnected.
#include <malloc.h>

#include <fstream>

#include "commands/args.hpp"
#include "commands/commands.hpp"
#include "redis_fixture.hpp"
#include "state/app_state.hpp"

using namespace qdb;
using namespace qdb::test;

namespace {

std::size_t resident_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) / 1024;
    return 0;
}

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
#endif
