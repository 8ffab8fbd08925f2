// A session's db-lib calls, its log-in's included, run on one thread that
// lives as long as the session: a short call starts no thread of its own.
#include <unistd.h>

#include <chrono>
#include <set>

#include "db/sqlserver/tds_client.hpp"
#include "sqlserver_fixture.hpp"

namespace qdb::test {
namespace {

using namespace std::chrono_literals;

TEST(SqlServerWorker, EveryCallOfASessionRunsOnOneThread) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    const mssql::TdsClientConfig settings = mssql::sqlserver_config(user.profile());
    auto& conf = mssql::FreeTdsConf::instance();
    const std::string section = conf.acquire(mssql::conf_section_body(settings, 10s));
    std::set<pid_t> threads;
    {
        auto client = mssql::TdsClient::open(settings, section, 10s, 10s);
        const auto note_thread = [&](DBPROCESS*) { threads.insert(::gettid()); };
        for (int i = 0; i < 10; ++i) {
            // Bounded and not, a plain batch, and a call the server refuses between.
            client->set_answer_bound(i % 2 ? std::optional(5000ms) : std::nullopt);
            client->call_rows({"SELECT 1", {}}, note_thread);
            EXPECT_EQ(client->batch("SET NOCOUNT ON"), 0u);
            EXPECT_EQ(error_of([&] { client->call({"SELECT nothing", {}}); }),
                      "Database error: Token error: 'peer has no answer for: SELECT nothing' on server qdbpeer "
                      "executing  on line 1 (code: 2812, state: 1, class: 16)");
            EXPECT_TRUE(client->reset());
        }
    }
    conf.release(section);
    EXPECT_EQ(threads.size(), 1u);
    EXPECT_EQ(threads.count(::gettid()), 0u);  // and never the caller's
}

}  // namespace
}  // namespace qdb::test
