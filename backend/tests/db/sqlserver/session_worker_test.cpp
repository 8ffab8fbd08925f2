// The worker that runs a session's db-lib calls: what it answers when a
// call ends in time, when a call cut at its bound or the stop comes back,
// and when one never does.
#include "db/sqlserver/session_worker.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <thread>

namespace qdb::mssql {
namespace {

using namespace std::chrono_literals;
using Clock = SessionWorker::Clock;
using Ended = SessionWorker::Ended;

SessionWorker::Wait bounded(Clock::duration bound, std::function<void(Ended)> cut, Clock::duration come_back = 200ms) {
    SessionWorker::Wait wait;
    wait.deadline = Clock::now() + bound;
    wait.cut = std::move(cut);
    wait.come_back = come_back;
    return wait;
}

TEST(SessionWorker, ACutCallThatComesBackKeepsItsThread) {
    SessionWorker worker;
    pid_t first = 0;
    EXPECT_EQ(worker.run([&] { first = ::gettid(); }, {}), Ended::Done);
    EXPECT_THROW(worker.run([] { throw std::runtime_error("failed"); }, {}), std::runtime_error);

    // The cut is what lets the call end: it comes back, answering the bound.
    std::promise<void> cut;
    auto released = cut.get_future().share();
    bool touched = false;
    const auto ended = worker.run(
        [&, released] {
            released.wait();
            SessionWorker::for_caller([&] { touched = true; });
        },
        bounded(
            100ms,
            [&](Ended why) {
                EXPECT_EQ(why, Ended::Bound);
                cut.set_value();
            },
            2s));
    EXPECT_EQ(ended, Ended::Bound);
    EXPECT_TRUE(touched);
    EXPECT_FALSE(worker.abandoned());

    std::atomic<bool> stop{true};
    SessionWorker::Wait stopped;
    stopped.stop = &stop;
    stopped.cut = [](Ended why) { EXPECT_EQ(why, Ended::Stop); };
    stopped.come_back = 1s;
    EXPECT_EQ(worker.run([] { std::this_thread::sleep_for(50ms); }, stopped), Ended::Stop);

    // A call without a bound whose last part has one ends at that part's
    // bound; the next call has none of it.
    std::promise<void> rest_cut;
    auto rest_released = rest_cut.get_future().share();
    SessionWorker::Wait unbounded;
    unbounded.cut = [&](Ended why) {
        EXPECT_EQ(why, Ended::Bound);
        rest_cut.set_value();
    };
    unbounded.come_back = 2s;
    const auto rest_started = Clock::now();
    EXPECT_EQ(worker.run(
                  [rest_released] {
                      std::this_thread::sleep_for(50ms);
                      SessionWorker::bound_rest_at(Clock::now() + 100ms);
                      rest_released.wait();
                  },
                  unbounded),
              Ended::Bound);
    EXPECT_GE(Clock::now() - rest_started, 150ms);
    EXPECT_LT(Clock::now() - rest_started, 1s);
    unbounded.cut = nullptr;
    EXPECT_EQ(worker.run([] { std::this_thread::sleep_for(200ms); }, unbounded), Ended::Done);

    pid_t later = 0;
    EXPECT_EQ(worker.run([&] { later = ::gettid(); }, {}), Ended::Done);
    EXPECT_EQ(later, first);
}

// A call given time after the stop (an edit whose request went out) is
// cut only once that time has passed; one that ends within it answers as
// usual, what it threw included.
TEST(SessionWorker, AStopCutsACallOnlyPastItsTimeAfterTheStop) {
    struct Case {
        const char* what;
        Clock::duration takes;
        bool throws;
        Ended expected;
    };
    for (const Case c : {Case{"ends within", 100ms, false, Ended::Done}, Case{"fails within", 100ms, true, Ended::Done},
                         Case{"ends past it", 2s, false, Ended::Stop}}) {
        SCOPED_TRACE(c.what);
        SessionWorker worker;
        std::atomic<bool> stop{true};
        std::atomic<bool> cut{false};
        SessionWorker::Wait wait;
        wait.stop = &stop;
        wait.after_stop = 400ms;
        wait.cut = [&](Ended) { cut = true; };
        wait.come_back = 3s;
        const auto asked = Clock::now();
        Ended ended{};
        bool threw = false;
        try {
            ended = worker.run(
                [&] {
                    for (auto until = Clock::now() + c.takes; Clock::now() < until && !cut;)
                        std::this_thread::sleep_for(5ms);
                    if (c.throws) throw std::runtime_error("the server's error");
                },
                wait);
        } catch (const std::runtime_error&) {
            threw = true;
            ended = Ended::Done;
        }
        EXPECT_EQ(ended, c.expected);
        EXPECT_EQ(threw, c.throws);
        EXPECT_EQ(cut.load(), c.expected == Ended::Stop);
        if (c.expected == Ended::Stop) {
            EXPECT_GE(Clock::now() - asked, 400ms);
        }
        EXPECT_LT(Clock::now() - asked, 1500ms);
    }
}

// db-lib may loop for good: a call that does not come back once cut is left
// to its thread, which takes no other; nothing waits for it, and what it
// holds is freed when (if ever) it returns.
TEST(SessionWorker, ACallThatNeverComesBackIsLeftToItsThread) {
    struct Case {
        const char* what;
        bool with_cut;  // without, as a log-in: left at the bound at once
    };
    for (const Case c : {Case{"cut", true}, Case{"no cut", false}}) {
        SCOPED_TRACE(c.what);
        std::promise<void> gate;
        auto returns = gate.get_future().share();
        auto held = std::make_shared<int>(0);
        const std::weak_ptr<int> watch = held;
        auto reached = std::make_shared<std::atomic<int>>(0);  // 1: reached the caller, 2: found it gone
        auto worker = std::make_unique<SessionWorker>();
        const auto asked = Clock::now();
        std::function<void(Ended)> cut;
        if (c.with_cut) cut = [](Ended) {};
        const auto ended = worker->run(
            [held = std::move(held), returns, reached] {
                returns.wait();
                *reached = SessionWorker::for_caller([] {}) ? 1 : 2;
            },
            bounded(100ms, cut));
        EXPECT_EQ(ended, Ended::Bound);
        EXPECT_TRUE(worker->abandoned());
        // The job waits for the gate: any answer before it opens is the bound's.
        EXPECT_LT(Clock::now() - asked, 2s);
        EXPECT_THROW(worker->run([] {}, {}), std::logic_error);
        const auto dropped = Clock::now();
        worker.reset();
        EXPECT_LT(Clock::now() - dropped, 1s);
        EXPECT_FALSE(watch.expired());

        gate.set_value();
        for (int i = 0; i < 500 && !watch.expired(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(watch.expired());
        EXPECT_EQ(reached->load(), 2);
    }
}

}  // namespace
}  // namespace qdb::mssql
