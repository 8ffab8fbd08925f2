// A cursor is read until the server closes it: a getMore whose batch is
// empty while the cursor stays open ends nothing; and a catalogue read
// whose cursor the server never closes ends within the answer bound, as
// does a page that the answer bound passes without a document.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "call_error.hpp"
#include "commands/driver_factory.hpp"
#include "scripted_mongo.hpp"

using namespace qdb;
using namespace qdb::test;
using namespace std::chrono_literals;

namespace cursor_end {

ConnectionConfig cursor_profile(std::uint16_t port) {
    ConnectionConfig c;
    c.id = "mongo-cursor-end";
    c.name = "mongo cursor end";
    c.driver = DriverType::MongoDb;
    c.host = "127.0.0.1";
    c.port = port;
    c.database = "app";
    return c;
}

// Documents `from` to `to` (not included), of `key` from..to.
std::vector<mongo::Bson> documents(int from, int to, const char* key) {
    std::vector<mongo::Bson> docs;
    for (int i = from; i < to; ++i) {
        const std::string name = "c" + std::to_string(i);
        docs.emplace_back(std::string(key) == "name" ? BCON_NEW("name", BCON_UTF8(name.c_str()), "type", BCON_UTF8("collection"))
                                                     : BCON_NEW("_id", BCON_INT32(i)));
    }
    return docs;
}

// A cursor answer of `batches`, one after another: the first to the
// command, each next to a getMore; the last closes the cursor.
struct Batches {
    const char* command;
    const char* ns;
    const char* key;
    std::vector<std::pair<int, int>> batches;
};

MongoAnswer answer(const Batches& b, const MongoCommand& command, int& served) {
    if (command.name != b.command && command.name != "getMore") return MongoAnswer::of(BCON_NEW("ok", BCON_DOUBLE(1)));
    if (command.name == b.command) served = 0;
    const auto [from, to] = b.batches[static_cast<std::size_t>(served)];
    const bool last = static_cast<std::size_t>(++served) == b.batches.size();
    return MongoAnswer::of(cursor_reply(b.ns, served == 1 ? "firstBatch" : "nextBatch", documents(from, to, b.key),
                                        last ? 0 : 42));
}

}  // namespace cursor_end

using namespace cursor_end;

TEST(MongoCursorEnd, AnEmptyBatchOfAnOpenCursorEndsNothing) {
    struct Case {
        const char* name;
        Batches batches;
        std::function<std::size_t(DatabaseDriver&)> count;  // what the call read
        std::size_t expected;
    };
    const Case cases[] = {
        {"page", {"find", "app.c", "_id", {{0, 101}, {101, 101}, {101, 250}}},
         [](DatabaseDriver& d) { return d.get_rows("app", "c", 300, 0, {}).rows.size(); }, 250},
        {"collections", {"listCollections", "app.$cmd.listCollections", "name", {{0, 2}, {2, 2}, {2, 2}, {2, 5}}},
         [](DatabaseDriver& d) { return d.list_tables("app").size(); }, 5},
        {"fields", {"find", "app.c", "_id", {{0, 0}, {0, 1}}},
         [](DatabaseDriver& d) { return d.list_columns("app", "c").size(); }, 1},
    };
    for (const Case& c : cases) {
        int served = 0;
        ScriptedMongo server([&](const MongoCommand& command) { return answer(c.batches, command, served); });
        DriverPtr driver = create_driver(cursor_profile(server.port()));
        std::size_t read = 0;
        EXPECT_EQ(error_of([&] { read = c.count(*driver); }), "no error") << c.name;
        EXPECT_EQ(read, c.expected) << c.name;
    }
}

// Every getMore answered within 20 ms, 200 of them before the cursor
// closes: the catalogue read ends at the 1 s bound, not after 4 s, and so
// does a page whose batches bring no document.
TEST(MongoCursorEnd, ACatalogueCursorThatStaysOpenEndsWithinTheBound) {
    set_answer_bound(1s);
    struct Case {
        const char* name;
        const char* command;
        const char* ns;
        const char* key;
        std::function<void(DatabaseDriver&)> call;
    };
    const Case cases[] = {
        {"collections", "listCollections", "app.$cmd.listCollections", "name",
         [](DatabaseDriver& d) { d.list_tables("app"); }},
        {"fields", "find", "app.c", "_id", [](DatabaseDriver& d) { d.list_columns("app", "c"); }},
        {"page", "find", "app.c", "_id", [](DatabaseDriver& d) { d.get_rows("app", "c", 100, 0, {}); }},
    };
    for (const Case& c : cases) {
        std::atomic<int> more{0};
        ScriptedMongo server([&](const MongoCommand& command) {
            if (command.name == c.command) return MongoAnswer::of(cursor_reply(c.ns, "firstBatch", {}, 42));
            if (command.name != "getMore") return MongoAnswer::of(BCON_NEW("ok", BCON_DOUBLE(1)));
            const int n = ++more;
            // A name a getMore, or none: the cursor stays open all the same.
            MongoAnswer a = MongoAnswer::of(cursor_reply(
                c.ns, "nextBatch", c.key == std::string("name") ? documents(n, n + 1, c.key) : documents(0, 0, c.key),
                n < 200 ? 42 : 0));
            a.delay = 20ms;
            return a;
        });
        DriverPtr driver = create_driver(cursor_profile(server.port()));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(error_of([&] { c.call(*driver); }), "Database error: The server did not answer within 1 s") << c.name;
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms) << c.name;
    }
    set_answer_bound(30s);
}
