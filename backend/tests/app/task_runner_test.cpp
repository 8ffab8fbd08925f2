#include "app/task_runner.hpp"
#include "app/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>

namespace qdb {
namespace {

using namespace std::chrono_literals;

// Tasks that block until opened, counting how many are blocked at once.
class Gate {
public:
    void pass() {
        std::unique_lock guard(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(guard, [&] { return m_open; });
        --m_waiting;
    }
    bool wait_for_waiting(int count, std::chrono::milliseconds limit) {
        std::unique_lock guard(m_mutex);
        return m_changed.wait_for(guard, limit, [&] { return m_waiting == count; });
    }
    void open() {
        std::lock_guard guard(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_waiting = 0;
    bool m_open = false;
};

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// However many tasks block, the next one starts at once: no ceiling that
// blocked tasks could fill.
TEST(TaskRunner, BlockedTasksNeverHoldUpTheNext) {
    Gate gate;
    TaskRunner runner;
    constexpr int kBlocked = 400;
    for (int i = 0; i < kBlocked; ++i) EXPECT_TRUE(runner.post([&] { gate.pass(); }));
    EXPECT_TRUE(gate.wait_for_waiting(kBlocked, 10s));
    std::atomic<bool> ran{false};
    EXPECT_TRUE(runner.post([&] { ran = true; }));
    EXPECT_TRUE(eventually([&] { return ran.load(); }, 2s));
    gate.open();
}

TEST(TaskRunner, IdleWorkersEndAndNewOnesStartWhenNeeded) {
    TaskRunner runner(100ms);
    Gate gate;
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(runner.post([&] { gate.pass(); }));
    ASSERT_TRUE(gate.wait_for_waiting(20, 5s));
    EXPECT_EQ(runner.threads(), 20u);
    gate.open();
    EXPECT_TRUE(eventually([&] { return runner.threads() == 0; }, 3s)) << runner.threads() << " left";

    // Busy workers stay however long they run; a later task gets a new worker.
    Gate later;
    EXPECT_TRUE(runner.post([&] { later.pass(); }));
    ASSERT_TRUE(later.wait_for_waiting(1, 5s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(runner.threads(), 1u);
    later.open();
    EXPECT_TRUE(eventually([&] { return runner.threads() == 0; }, 3s));
}

// The destructor runs what is still queued, also what queued tasks post.
TEST(TaskRunner, DestructorFinishesQueuedTasks) {
    std::atomic<int> done{0};
    {
        TaskRunner runner(50ms);
        for (int i = 0; i < 50; ++i)
            EXPECT_TRUE(runner.post([&] {
                std::this_thread::sleep_for(1ms);
                ++done;
            }));
        EXPECT_TRUE(runner.post([&] { EXPECT_TRUE(runner.post([&] { ++done; })); }));
    }
    EXPECT_EQ(done.load(), 51);
}

std::size_t thread_count() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                                  std::filesystem::directory_iterator()));
}

// No more threads than the process has now, for the test's length.
struct ThreadCeiling {
    explicit ThreadCeiling(std::size_t spare) { set_test_thread_ceiling(thread_count() + spare); }
    ~ThreadCeiling() { set_test_thread_ceiling(0); }
};

// With every worker busy and no thread to be had, a task is refused at once
// instead of waiting for a worker that may never come; what it holds is
// released. Idle workers still take tasks.
TEST(TaskRunner, ATaskNoWorkerCanTakeIsRefusedUnrun) {
    TaskRunner runner;
    Gate gate;
    {
        const ThreadCeiling ceiling(2);
        ASSERT_TRUE(runner.post([&] { gate.pass(); }));
        ASSERT_TRUE(runner.post([&] { gate.pass(); }));
        ASSERT_TRUE(gate.wait_for_waiting(2, 5s));
        auto held = std::make_shared<int>(0);
        std::atomic<bool> ran{false};
        EXPECT_FALSE(runner.post([&ran, held] { ran = true; }));
        EXPECT_EQ(held.use_count(), 1);
        gate.open();
        // Both workers idle again: they take what comes, with no new thread.
        ASSERT_TRUE(eventually([&] { return runner.post([&] { ran = true; }); }, 2s));
        EXPECT_TRUE(eventually([&] { return ran.load(); }, 2s));
        EXPECT_EQ(runner.threads(), 2u);
    }
}

// Kept workers outlive their idle time. When no thread can be had, a task
// waits for one of them instead of being refused.
TEST(TaskRunner, KeptWorkersStayAndTakeWhatNoNewThreadCan) {
    TaskRunner runner(50ms, 2);
    Gate burst;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(runner.post([&] { burst.pass(); }));
    ASSERT_TRUE(burst.wait_for_waiting(5, 5s));
    burst.open();
    EXPECT_TRUE(eventually([&] { return runner.threads() == 2; }, 3s)) << runner.threads() << " left";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(runner.threads(), 2u);

    const ThreadCeiling ceiling(0);
    Gate busy;
    EXPECT_TRUE(runner.post([&] { busy.pass(); }));
    EXPECT_TRUE(runner.post([&] { busy.pass(); }));
    ASSERT_TRUE(busy.wait_for_waiting(2, 5s));
    std::atomic<bool> ran{false};
    EXPECT_TRUE(runner.post([&] { ran = true; }));
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ran.load());
    busy.open();
    EXPECT_TRUE(eventually([&] { return ran.load(); }, 2s));
    EXPECT_EQ(runner.threads(), 2u);
}

}  // namespace
}  // namespace qdb
