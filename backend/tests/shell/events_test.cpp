/*
 * Checks the two halves of event delivery: EventService turns one named event into a message for
 * each matching listener's channel, and EventQueue holds channel messages until a reader takes
 * them as a JSON array.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shell/events.hpp"

namespace {

using qdb::Json;
using namespace qdb::shell;

TEST(Events, ListenersGetTheirEventUntilRemoved) {
    std::vector<std::pair<std::uint64_t, Json>> sent;
    EventService events([&](std::uint64_t channel, const Json& message) { sent.emplace_back(channel, message); });
    const auto first = events.listen("qdb://resize", 3);
    const auto second = events.listen("qdb://resize", 4);
    events.listen("other", 5);
    events.emit("qdb://resize", Json{{"width", 900}, {"height", 600}});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], std::make_pair(std::uint64_t{3}, Json({{"event", "qdb://resize"}, {"id", first},
                                                             {"payload", {{"width", 900}, {"height", 600}}}})));
    // Both the name and the id have to match: first is a live id, but it was registered for the
    // resize event.
    events.unlisten("other", first);  // the wrong event name removes nothing
    events.unlisten("qdb://resize", second);
    sent.clear();
    events.emit("qdb://resize", nullptr);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, 3u);
}

TEST(Events, QueueHandsOverInOrderAndWaitsForTheFirst) {
    EventQueue queue;
    // An empty queue gives an empty array once the wait runs out, not an error.
    EXPECT_EQ(queue.take(std::chrono::milliseconds(10)), Json::array());
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        queue.push(1, "a");
        queue.push(2, "b");
    });
    Json got = queue.take(std::chrono::seconds(5));
    later.join();
    // take may wake after the first push, before "b" is queued. The join guarantees that both
    // pushes are done, so a second take finds the rest.
    if (got.size() == 1) got.push_back(queue.take(std::chrono::seconds(1))[0]);
    EXPECT_EQ(got, Json::parse(R"([{"channel":1,"message":"a"},{"channel":2,"message":"b"}])"));
}

}  // namespace
