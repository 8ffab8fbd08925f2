#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace qdb {

// Worker threads for commands. Commands block on database I/O, so a task never
// waits behind a slow one: when no worker is idle a new one is started. There
// is no ceiling of our own: what bounds the threads is the callers' own (at
// most a few calls per connection hold a worker, see ConnectionLanes), and
// the system's. A worker left idle for `idle_exit` ends, so that a burst
// leaves no threads behind.
//
// A runner whose tasks are all short (they never wait on a server) may keep
// `kept` workers, started with it and never ended for idleness: when the
// system gives no more threads, its tasks wait for one of them instead of
// being refused.
class TaskRunner {
public:
    static constexpr std::chrono::milliseconds kIdleExit{30'000};

    explicit TaskRunner(std::chrono::milliseconds idle_exit = kIdleExit, std::size_t kept = 0);
    ~TaskRunner();  // finishes queued tasks, then joins
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    // Hands the task to an idle worker or a new one (or, with kept workers,
    // to the next of them that is free). False when there is none (the
    // system gives no thread): the task is dropped unrun, and the caller
    // answers for it. Queued, it would wait for one of the busy workers,
    // which may be stuck on a server for ever.
    [[nodiscard]] bool post(std::function<void()> task);

    // Workers alive now, busy or idle.
    std::size_t threads() const;

private:
    void worker();
    void join_exited();

    const std::chrono::milliseconds m_idle_exit;
    const std::size_t m_kept;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_all_ended;
    std::deque<std::function<void()>> m_queue;
    std::unordered_map<std::thread::id, std::thread> m_threads;
    std::vector<std::thread> m_exited;  // ended workers, joined by the next post or the destructor
    std::size_t m_idle = 0;
    bool m_stopping = false;
};

}  // namespace qdb
