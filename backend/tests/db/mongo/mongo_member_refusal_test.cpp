// One member's refused hello costs that member's connection, as a broken
// socket would: libmongoc's server selection goes on with the members that
// answer soundly, and calls they serve are answered.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "call_error.hpp"
#include "commands/driver_factory.hpp"
#include "mongo_wire.hpp"
#include "scripted_mongo.hpp"

using namespace qdb;
using namespace qdb::test;
using namespace qdb::test::wire;
using namespace std::chrono_literals;

namespace member_refusal {

using Clock = std::chrono::steady_clock;

std::string member_address(const ScriptedMongo& server) { return "127.0.0.1:" + std::to_string(server.port()); }

MongoAnswer pages(const MongoCommand& command) {
    if (command.name == "find") {
        std::vector<mongo::Bson> docs;
        docs.emplace_back(BCON_NEW("_id", BCON_INT32(1)));
        return MongoAnswer::of(cursor_reply("app.c", "firstBatch", docs));
    }
    return MongoAnswer::of(BCON_NEW("ok", BCON_DOUBLE(1)));
}

// The usual fields of every hello here, then `rest`'s, then ok.
bson_t* hello(bson_t* rest) {
    bson_t* doc = BCON_NEW("maxWireVersion", BCON_INT32(8), "minWireVersion", BCON_INT32(0), "maxBsonObjectSize",
                           BCON_INT32(16777216), "maxMessageSizeBytes", BCON_INT32(48000000), "maxWriteBatchSize",
                           BCON_INT32(100000));
    bson_concat(doc, rest);
    bson_destroy(rest);
    BCON_APPEND(doc, "ok", BCON_DOUBLE(1));
    return doc;
}

// What the driver refuses in any hello: compressors that are not names.
void spoil(bson_t* doc) { BCON_APPEND(doc, "compression", "[", BCON_INT32(1), "]"); }

// Pages read one after another from `threads` threads until `until` says
// stop, so that some call is always under way: how many failed, and the last failure.
struct Reading {
    std::atomic<int> read{0};
    std::atomic<int> failed{0};
    std::string last;
    std::mutex mutex;
};

void read_pages(DatabaseDriver& driver, int threads, Reading& reading, const std::function<bool()>& until) {
    std::vector<std::thread> readers;
    for (int i = 0; i < threads; ++i)
        readers.emplace_back([&] {
            while (!until()) {
                const std::string error = error_of([&] { driver.get_rows("app", "c", 10, 0, {}); });
                ++reading.read;
                if (error != "no error") {
                    ++reading.failed;
                    const std::lock_guard lock(reading.mutex);
                    reading.last = error;
                }
            }
        });
    for (std::thread& t : readers) t.join();
}

ConnectionConfig member_profile(const std::string& text) {
    ConnectionConfig c;
    c.id = "mongo-member-refusal";
    c.name = "mongo member refusal";
    c.driver = DriverType::MongoDb;
    c.connectionString = text;
    return c;
}

// libmongoc checks again after a failure no sooner than every 500 ms.
constexpr const char* kOptions = "heartbeatFrequencyMS=500&serverSelectionTimeoutMS=3000";

}  // namespace member_refusal

using namespace member_refusal;

// The primary answers soundly, the secondary's every hello is refused:
// reads go to the primary, and each is served.
TEST(MongoMemberRefusal, ASetServesFromItsPrimaryWhileASecondaryIsRefused) {
    ScriptedMongo primary(pages);
    ScriptedMongo secondary(pages);
    const std::string p = member_address(primary), s = member_address(secondary);
    const auto member = [&](bool is_primary) {
        return [&, is_primary](const MongoCommand&, int) -> std::optional<MongoAnswer> {
            bson_t* doc = hello(BCON_NEW("isWritablePrimary", BCON_BOOL(is_primary), "secondary", BCON_BOOL(!is_primary),
                                         "setName", BCON_UTF8("rs0"), "setVersion", BCON_INT32(1), "hosts", "[",
                                         BCON_UTF8(p.c_str()), BCON_UTF8(s.c_str()), "]", "primary",
                                         BCON_UTF8(p.c_str()), "me", BCON_UTF8(is_primary ? p.c_str() : s.c_str())));
            if (!is_primary) spoil(doc);
            return MongoAnswer::of(doc);
        };
    };
    primary.script_hellos(member(true));
    secondary.script_hellos(member(false));
    DriverPtr driver = create_driver(member_profile("mongodb://" + p + "," + s + "/?replicaSet=rs0&" + kOptions));
    Reading reading;
    const auto end = Clock::now() + 2s;  // the secondary's monitor refuses it some four times meanwhile
    read_pages(*driver, 3, reading, [&] { return Clock::now() > end; });
    EXPECT_GT(secondary.received("isMaster") + secondary.received("hello"), 1);
    EXPECT_EQ(reading.failed.load(), 0) << reading.last << " (of " << reading.read.load() << ")";
}

// Two routers; the first refuses one hello, then the second goes away: the
// first, checked again, serves what follows.
TEST(MongoMemberRefusal, ARouterWhoseHelloWasRefusedOnceServesAgain) {
    std::atomic<bool> armed{false};
    std::atomic<bool> refused{false};
    auto first = std::make_unique<ScriptedMongo>(pages);
    auto second = std::make_unique<ScriptedMongo>(pages);
    const auto router = [&](bool refuses) {
        return [&, refuses](const MongoCommand&, int) -> std::optional<MongoAnswer> {
            bson_t* doc = hello(BCON_NEW("ismaster", BCON_BOOL(true), "msg", BCON_UTF8("isdbgrid")));
            if (refuses && armed.exchange(false)) {
                spoil(doc);
                refused = true;
            }
            return MongoAnswer::of(doc);
        };
    };
    first->script_hellos(router(true));
    second->script_hellos(router(false));
    DriverPtr driver =
        create_driver(member_profile("mongodb://" + member_address(*first) + "," + member_address(*second) + "/?" + kOptions));
    Reading warm;
    auto end = Clock::now() + 1s;  // every client has its connections by now: the next hellos are the monitors'
    read_pages(*driver, 3, warm, [&] { return Clock::now() > end; });
    armed = true;
    Reading during;
    read_pages(*driver, 3, during, [&] { return refused.load() || Clock::now() > end + 5s; });
    ASSERT_TRUE(refused.load());
    std::this_thread::sleep_for(1s);
    second.reset();
    std::this_thread::sleep_for(1500ms);  // its monitor finds it gone
    for (int call = 0; call < 5; ++call)
        EXPECT_EQ(error_of([&] { driver->get_rows("app", "c", 10, 0, {}); }), "no error") << call;
}

// A standalone refuses one of its monitor's hellos while pages are read
// from three threads: each page is served, at most after libmongoc's next check.
TEST(MongoMemberRefusal, AStandaloneServesThroughOneRefusedMonitorHello) {
    std::atomic<bool> armed{false};
    std::atomic<bool> refused{false};
    ScriptedMongo server(pages);
    server.script_hellos([&](const MongoCommand&, int) -> std::optional<MongoAnswer> {
        bson_t* doc = hello(BCON_NEW("ismaster", BCON_BOOL(true), "isWritablePrimary", BCON_BOOL(true)));
        if (armed.exchange(false)) {
            spoil(doc);
            refused = true;
        }
        return MongoAnswer::of(doc);
    });
    DriverPtr driver = create_driver(member_profile("mongodb://" + member_address(server) + "/?" + kOptions));
    Reading warm;
    const auto end = Clock::now() + 1s;
    read_pages(*driver, 3, warm, [&] { return Clock::now() > end; });
    ASSERT_EQ(warm.failed.load(), 0) << warm.last;
    armed = true;
    Reading reading;
    std::atomic<Clock::time_point> stop{Clock::time_point::max()};
    read_pages(*driver, 3, reading, [&] {
        if (refused && stop.load() == Clock::time_point::max()) stop = Clock::now() + 1s;
        return Clock::now() > stop.load() || Clock::now() > end + 10s;
    });
    ASSERT_TRUE(refused.load());
    EXPECT_EQ(reading.failed.load(), 0) << reading.last << " (of " << reading.read.load() << ")";
}
