/*
 * Tests the connection pool without a server, on fake connections that are numbered as they open
 * and counted as they close. Hooks supply the connections, and settings can replace the pool's
 * clock and sleep, so limits of many minutes pass in an instant. Tests with waiters use real
 * threads and watch waiting_count to know that a thread has queued before they go on. Hooks, clock
 * and connections point into the test's local variables, which are therefore declared before the
 * pool and outlive it.
 */
#include "db/pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace qdb {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct FakeConn {
    FakeConn(int id_, std::atomic<int>* closed_) : id(id_), closed(closed_) {}
    FakeConn(const FakeConn&) = delete;
    FakeConn& operator=(const FakeConn&) = delete;
    // Counts destruction, however it comes about: by discard, upkeep, a failed check or the end of
    // the pool.
    ~FakeConn() { ++*closed; }
    int id;
    std::atomic<int>* closed;
    bool healthy = true;
};

// A clock that moves only when told to (or when the pool sleeps).
struct ManualClock {
    // Atomic because a waiter or the upkeep thread may read the time while the test moves it.
    std::atomic<Clock::rep> offset{0};
    Clock::time_point base = Clock::now();
    Clock::time_point now() const { return base + Clock::duration(offset.load()); }
    void advance(Clock::duration d) { offset += d.count(); }
};

// Its lambdas capture `this`, so it has to stay in place and outlive the pools made from it.
struct Fixture {
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};
    ManualClock clock;

    Pool<FakeConn>::Hooks hooks() {
        Pool<FakeConn>::Hooks h;
        // The number is raised before use, so ids run 1, 2, 3 in order of opening. A test can tell
        // a reused connection from a new one by its id alone.
        h.open = [this] { return std::make_unique<FakeConn>(++opened, &closed); };
        return h;
    }
    PoolSettings manual_settings() {
        PoolSettings s;
        s.now = [this] { return clock.now(); };
        // Sleeping moves the manual clock instead of blocking, so a retry loop of 30 s ends at
        // once and its pauses can be summed exactly.
        s.sleep = [this](std::chrono::milliseconds d) { clock.advance(d); };
        return s;
    }
};

// Polls in real time for about 2 s (400 tries, 5 ms apart), with one last look at the end. It
// returns false rather than failing, so the caller must assert the result.
template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 400; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

TEST(Pool, OpensOnDemandAndReusesIdleConnections) {
    Fixture f;
    auto pool = Pool<FakeConn>::create(f.hooks());
    // Creating the pool opens nothing; the first acquire does.
    EXPECT_EQ(f.opened, 0);
    EXPECT_EQ(pool->size(), 0u);
    { auto lease = pool->acquire(); EXPECT_EQ(lease->id, 1); }
    EXPECT_EQ(pool->idle_count(), 1u);
    {
        auto a = pool->acquire();
        auto b = pool->acquire();
        EXPECT_EQ(a->id, 1);
        // The idle connection 1 went to `a`, so the second lease, taken while `a` is held, needs a
        // new one.
        EXPECT_EQ(b->id, 2);
        EXPECT_EQ(pool->size(), 2u);
    }
    EXPECT_EQ(pool->idle_count(), 2u);
    EXPECT_EQ(f.closed, 0);
}

// Three connections given back in the order 1, 2, 3; four acquires one
// after another show which idle connection each order hands out.
TEST(Pool, IdleOrderDecidesWhichConnectionComesNext) {
    const std::pair<PoolSettings::IdleOrder, std::vector<int>> cases[] = {
        {PoolSettings::IdleOrder::NewestFirst, {3, 3, 3, 3}},
        {PoolSettings::IdleOrder::OldestFirst, {1, 2, 3, 1}},
    };
    for (const auto& [order, expected] : cases) {
        Fixture f;
        PoolSettings settings;
        settings.idle_order = order;
        auto pool = Pool<FakeConn>::create(f.hooks(), settings);
        {
            std::vector<Pool<FakeConn>::Lease> held;
            for (int i = 0; i < 3; ++i) held.push_back(pool->acquire());
            while (!held.empty()) held.erase(held.begin());
        }
        std::vector<int> used;
        // The temporary lease ends with this statement, so the connection is back before the next
        // acquire. Newest first therefore gets 3 again and again, while oldest first sends 1
        // behind 2 and 3 and reaches it again on the fourth turn.
        for (int i = 0; i < 4; ++i) used.push_back(pool->acquire()->id);
        EXPECT_EQ(used, expected) << static_cast<int>(order);
        EXPECT_EQ(f.opened, 3);
    }
}

TEST(Pool, WaitersAreServedInArrivalOrder) {
    Fixture f;
    PoolSettings s;
    // With a single connection, held by the test, every thread below has to queue.
    s.max_size = 1;
    auto pool = Pool<FakeConn>::create(f.hooks(), s);
    auto held = std::make_optional(pool->acquire());

    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            auto lease = pool->acquire();
            std::lock_guard lock(m);
            // Recorded while the lease is still held, so the next waiter cannot get the connection
            // and write its index first.
            order.push_back(i);
        });
        // Each one queues before the next starts.
        ASSERT_TRUE(eventually([&] { return pool->waiting_count() == std::size_t(i) + 1; }));
    }
    held.reset();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(f.opened, 1);
}

TEST(Pool, NewcomerDoesNotOvertakeAQueuedWaiter) {
    Fixture f;
    PoolSettings s;
    s.max_size = 1;
    auto pool = Pool<FakeConn>::create(f.hooks(), s);
    auto held = std::make_optional(pool->acquire());
    std::atomic<bool> waiter_served{false};
    std::thread waiter([&] {
        auto lease = pool->acquire();
        waiter_served = true;
        // Holds the connection a little longer, so that the newcomer has to wait for it.
        std::this_thread::sleep_for(20ms);
    });
    ASSERT_TRUE(eventually([&] { return pool->waiting_count() == 1; }));
    held.reset();  // hands the connection straight to the queued waiter
    // Returns only after the waiter has given the connection back, by which time the flag is set.
    // Had the newcomer overtaken, the flag could still be false here.
    auto mine = pool->acquire();
    EXPECT_TRUE(waiter_served);
    waiter.join();
}

TEST(Pool, TimesOutWithTheFixedText) {
    Fixture f;
    PoolSettings s = f.manual_settings();
    s.max_size = 1;
    auto pool = Pool<FakeConn>::create(f.hooks(), s);
    auto held = pool->acquire();

    std::optional<DbError> error;
    std::thread waiter([&] {
        try {
            pool->acquire();
        } catch (const DbError& e) {
            // Carried out of the thread to be checked after the join; an exception leaving the
            // thread's function would end the program.
            error = e;
        }
    });
    ASSERT_TRUE(eventually([&] { return pool->waiting_count() == 1; }));
    f.clock.advance(29s);
    // A pause in real time, which gives the waiter the chance to read the moved clock and wrongly
    // give up at 29 s.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(pool->waiting_count(), 1u) << "gave up before the 30 s were over";
    f.clock.advance(2s);
    waiter.join();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DbError::Kind::Database);
    EXPECT_EQ(error->display(), "Database error: pool timed out while waiting for an open connection");
    EXPECT_EQ(pool->waiting_count(), 0u);
    // The one connection is the lease still held; the waiter that gave up leaves no slot taken.
    EXPECT_EQ(pool->size(), 1u);
}

TEST(Pool, UpkeepClosesIdleAndAgedConnections) {
    Fixture f;
    auto pool = Pool<FakeConn>::create(f.hooks(), f.manual_settings());
    { auto a = pool->acquire(); }

    // One second short of the 600 s idle limit, so upkeep keeps the connection; 2 s more make it
    // 601 s and it is closed.
    f.clock.advance(599s);
    pool->run_upkeep();
    EXPECT_EQ(pool->idle_count(), 1u);
    f.clock.advance(2s);
    pool->run_upkeep();
    EXPECT_EQ(pool->idle_count(), 0u);
    EXPECT_EQ(pool->size(), 0u);
    EXPECT_EQ(f.closed, 1);

    // A connection in steady use is still retired once it has lived 1800 s.
    { auto b = pool->acquire(); EXPECT_EQ(b->id, 2); }
    // Each round leaves the connection idle for 299 s, well under the idle limit, and using it
    // starts that time afresh. Only its age adds up: 6 x 299 = 1794 s, still under 1800.
    for (int i = 0; i < 6; ++i) {
        f.clock.advance(299s);
        pool->run_upkeep();
        auto c = pool->acquire();
        EXPECT_EQ(c->id, 2);
    }
    f.clock.advance(7s);  // 1801 s old, 7 s idle
    pool->run_upkeep();
    EXPECT_EQ(pool->idle_count(), 0u);
    EXPECT_EQ(f.closed, 2);
}

TEST(Pool, AgedOrIdleTooLongIsReplacedAtHandOut) {
    Fixture f;
    auto pool = Pool<FakeConn>::create(f.hooks(), f.manual_settings());
    { auto a = pool->acquire(); }
    f.clock.advance(601s);  // no upkeep ran
    // The hand-out checks the limits itself: connection 1, idle for 601 s, is closed and 2 is
    // opened in its place, so the size stays 1.
    auto b = pool->acquire();
    EXPECT_EQ(b->id, 2);
    EXPECT_EQ(f.closed, 1);
    EXPECT_EQ(pool->size(), 1u);
}

TEST(Pool, UnhealthyIdleConnectionIsReplaced) {
    Fixture f;
    auto hooks = f.hooks();
    std::atomic<int> tested{0};
    hooks.is_healthy = [&](FakeConn& c) {
        ++tested;
        return c.healthy;
    };
    auto pool = Pool<FakeConn>::create(hooks);
    {
        auto a = pool->acquire();
        EXPECT_EQ(tested, 0) << "a fresh connection needs no test";
        a->healthy = false;
    }
    // Connection 1 fails its test and is closed. Its replacement is fresh and goes out untested,
    // so the count stops at 1.
    auto b = pool->acquire();
    EXPECT_EQ(tested, 1);
    EXPECT_EQ(b->id, 2);
    EXPECT_EQ(f.closed, 1);
    EXPECT_EQ(pool->size(), 1u);
}

// Each check runs its own test; Alive falls back on the full test, and a
// connection that fails either is replaced.
TEST(Pool, EachCheckRunsItsOwnTest) {
    Fixture f;
    auto hooks = f.hooks();
    std::vector<char> tests;
    hooks.is_healthy = [&](FakeConn& c) {
        tests.push_back('h');
        return c.healthy;
    };
    auto pool = Pool<FakeConn>::create(hooks);
    // Opens the connection, so no test runs. The Alive acquire finds no is_alive hook and uses
    // is_healthy, and None tests nothing, which leaves a single 'h'.
    pool->acquire();
    pool->acquire(Pool<FakeConn>::Check::Alive);
    pool->acquire(Pool<FakeConn>::Check::None);
    EXPECT_EQ(tests, (std::vector<char>{'h'}));

    hooks.is_alive = [&](FakeConn& c) {
        tests.push_back('a');
        return c.healthy;
    };
    tests.clear();
    // The fixture goes on counting, so this pool's first connection is number 2. The first acquire
    // opens it untested, the second adds 'h', the Alive one adds 'a', and the last adds 'a',
    // fails, and opens number 3.
    pool = Pool<FakeConn>::create(hooks);
    pool->acquire();
    pool->acquire();
    {
        auto lease = pool->acquire(Pool<FakeConn>::Check::Alive);
        lease->healthy = false;
    }
    auto replaced = pool->acquire(Pool<FakeConn>::Check::Alive);
    EXPECT_EQ(tests, (std::vector<char>{'h', 'a', 'a'}));
    EXPECT_EQ(replaced->id, 3);
}

TEST(Pool, ResetAndDiscardDecideWhetherAConnectionComesBack) {
    Fixture f;
    auto hooks = f.hooks();
    // Runs when a lease ends; false means the connection may not be reused and is closed.
    hooks.reset = [](FakeConn& c) { return c.id != 1; };
    auto pool = Pool<FakeConn>::create(hooks);
    {
        auto one = pool->acquire();
        auto two = pool->acquire();
    }
    EXPECT_EQ(pool->idle_count(), 1u) << "reset refused the first";
    EXPECT_EQ(f.closed, 1);
    {
        auto two = pool->acquire();
        EXPECT_EQ(two->id, 2);
        // Closes at once, not at the end of the scope. The lease's own end must not count the
        // connection off a second time, which the last size check shows.
        two.discard();
        EXPECT_EQ(f.closed, 2);
        EXPECT_EQ(pool->size(), 0u);
    }
    EXPECT_EQ(pool->size(), 0u);
}

TEST(Pool, ClosedConnectionLetsTheFirstWaiterOpen) {
    Fixture f;
    PoolSettings s;
    s.max_size = 1;
    auto pool = Pool<FakeConn>::create(f.hooks(), s);
    auto held = pool->acquire();
    std::atomic<int> got{0};
    std::thread waiter([&] { got = pool->acquire()->id; });
    ASSERT_TRUE(eventually([&] { return pool->waiting_count() == 1; }));
    // Nothing is handed over here: the slot becomes free, and the waiter uses it to open
    // connection 2.
    held.discard();
    waiter.join();
    EXPECT_EQ(got, 2);
}

TEST(Pool, RefusedConnectsBackOffUntilTheTimeOut) {
    Fixture f;
    std::vector<std::chrono::milliseconds> pauses;
    auto hooks = f.hooks();
    // ConnectRefused is the error the pool retries; a plain DbError ends the acquire, as the next
    // test shows.
    hooks.open = [&]() -> std::unique_ptr<FakeConn> { throw ConnectRefused("Connection refused"); };
    PoolSettings s = f.manual_settings();
    s.sleep = [&](std::chrono::milliseconds d) {
        pauses.push_back(d);
        f.clock.advance(d);
    };
    auto pool = Pool<FakeConn>::create(hooks, s);
    try {
        pool->acquire();
        FAIL() << "acquire succeeded";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), kPoolTimedOut);
    }
    // The pauses double from 10 ms to 5120 ms, 10230 ms in ten steps. Three capped at 6000 ms
    // bring the sum to 28230, and the last is cut to the remaining 1770 ms.
    ASSERT_GE(pauses.size(), 12u);
    std::chrono::milliseconds expected{10};
    std::chrono::milliseconds total{0};
    for (std::size_t i = 0; i + 1 < pauses.size(); ++i) {
        // `expected` itself keeps doubling past the cap, so the comparison applies the cap.
        EXPECT_EQ(pauses[i], std::min(expected, std::chrono::milliseconds{6000})) << "pause " << i;
        expected *= 2;
        total += pauses[i];
    }
    // The last pause is cut to what was left of the 30 s.
    EXPECT_LE(pauses.back(), 6000ms);
    EXPECT_EQ(total + pauses.back(), 30000ms);
    EXPECT_EQ(pool->size(), 0u) << "the slot was given back";
}

TEST(Pool, RefusedThenAcceptedSucceedsAndOtherErrorsAreNotRetried) {
    Fixture f;
    int attempts = 0;
    auto hooks = f.hooks();
    hooks.open = [&]() -> std::unique_ptr<FakeConn> {
        ++attempts;
        if (attempts <= 2) throw ConnectRefused("Connection refused");
        if (attempts == 3) return std::make_unique<FakeConn>(attempts, &f.closed);
        throw DbError::database("password authentication failed");
    };
    auto pool = Pool<FakeConn>::create(hooks, f.manual_settings());
    const auto start = f.clock.now();
    {
        auto lease = pool->acquire();
        EXPECT_EQ(lease->id, 3);
        EXPECT_EQ(f.clock.now() - start, 30ms);  // 10 + 20
        // Discarded so that the next acquire has to open a connection, which is the fourth
        // attempt, instead of reusing this one.
        lease.discard();
    }
    try {
        pool->acquire();
        FAIL() << "acquire succeeded";
    } catch (const DbError& e) {
        EXPECT_EQ(e.message(), "password authentication failed");
    }
    // Two refusals, one success and one other error: a fifth attempt would mean that the last
    // error was retried.
    EXPECT_EQ(attempts, 4);
    EXPECT_EQ(pool->size(), 0u);
}

TEST(Pool, UpkeepRunsOnItsOwnAndStopsWithThePool) {
    Fixture f;
    std::atomic<int> clock_reads{0};
    PoolSettings s = f.manual_settings();
    s.now = [&] {
        ++clock_reads;
        return f.clock.now();
    };
    // Counted in real time, unlike the limits, which follow the manual clock.
    s.upkeep_interval = 5ms;
    auto pool = Pool<FakeConn>::create(f.hooks(), s);
    { auto a = pool->acquire(); }
    f.clock.advance(601s);
    EXPECT_TRUE(eventually([&] { return f.closed == 1; })) << "upkeep never closed the idle one";

    std::weak_ptr<Pool<FakeConn>> weak = pool;
    pool.reset();
    // The upkeep thread must not keep the pool alive: dropping the last pointer destroys it right
    // here.
    EXPECT_TRUE(weak.expired());
    const int reads = clock_reads;
    // Room for about six upkeep rounds, each of which could show up as further clock reads.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(clock_reads, reads) << "upkeep still running after the pool went";

    // A long interval does not hold up destruction.
    PoolSettings slow;
    slow.upkeep_interval = std::chrono::hours(1);
    const auto t0 = Clock::now();
    Pool<FakeConn>::create(f.hooks(), slow).reset();
    EXPECT_LT(Clock::now() - t0, 1s);
}

TEST(Pool, LeaseKeepsThePoolAlive) {
    Fixture f;
    auto pool = Pool<FakeConn>::create(f.hooks());
    std::weak_ptr<Pool<FakeConn>> weak = pool;
    auto lease = pool->acquire();
    pool.reset();
    EXPECT_FALSE(weak.expired());
    { auto gone = std::move(lease); }
    // The lease was moved into a variable whose scope has ended. The emptied `lease` still exists
    // and must no longer hold the pool.
    EXPECT_TRUE(weak.expired());
    // The connection is closed exactly once, though the pool ended together with its last lease.
    EXPECT_EQ(f.closed, 1);
}

}  // namespace
}  // namespace qdb
