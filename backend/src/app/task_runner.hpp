#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qdb {

// Worker threads for commands. Commands block on database I/O, so a task never
// waits behind a slow one: when no worker is idle a new one is started (up to
// a generous cap); workers stay for later tasks.
class TaskRunner {
public:
    explicit TaskRunner(std::size_t max_threads = 256);
    ~TaskRunner();  // finishes queued tasks, then joins
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    void post(std::function<void()> task);

private:
    void worker();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_queue;
    std::vector<std::thread> m_threads;
    std::size_t m_idle = 0;
    std::size_t m_max_threads;
    bool m_stopping = false;
};

}  // namespace qdb
