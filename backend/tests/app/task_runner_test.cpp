#include "app/task_runner.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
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
    for (int i = 0; i < kBlocked; ++i) runner.post([&] { gate.pass(); });
    EXPECT_TRUE(gate.wait_for_waiting(kBlocked, 10s));
    std::atomic<bool> ran{false};
    runner.post([&] { ran = true; });
    EXPECT_TRUE(eventually([&] { return ran.load(); }, 2s));
    gate.open();
}

TEST(TaskRunner, IdleWorkersEndAndNewOnesStartWhenNeeded) {
    TaskRunner runner(100ms);
    Gate gate;
    for (int i = 0; i < 20; ++i) runner.post([&] { gate.pass(); });
    ASSERT_TRUE(gate.wait_for_waiting(20, 5s));
    EXPECT_EQ(runner.threads(), 20u);
    gate.open();
    EXPECT_TRUE(eventually([&] { return runner.threads() == 0; }, 3s)) << runner.threads() << " left";

    // Busy workers stay however long they run; a later task gets a new worker.
    Gate later;
    runner.post([&] { later.pass(); });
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
            runner.post([&] {
                std::this_thread::sleep_for(1ms);
                ++done;
            });
        runner.post([&] { runner.post([&] { ++done; }); });
    }
    EXPECT_EQ(done.load(), 51);
}

}  // namespace
}  // namespace qdb
