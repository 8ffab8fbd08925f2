#include "app/task_runner.hpp"

namespace qdb {

TaskRunner::TaskRunner(std::size_t max_threads) : m_max_threads(max_threads) {}

TaskRunner::~TaskRunner() {
    {
        std::lock_guard guard(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    for (auto& thread : m_threads) thread.join();
}

void TaskRunner::post(std::function<void()> task) {
    {
        std::lock_guard guard(m_mutex);
        m_queue.push_back(std::move(task));
        // While stopping, the list of threads is being joined; the workers
        // left finish what is queued.
        if (!m_stopping && m_queue.size() > m_idle && m_threads.size() < m_max_threads)
            m_threads.emplace_back([this] { worker(); });
    }
    m_wake.notify_one();
}

void TaskRunner::worker() {
    std::unique_lock guard(m_mutex);
    while (true) {
        ++m_idle;
        m_wake.wait(guard, [this] { return m_stopping || !m_queue.empty(); });
        --m_idle;
        if (m_queue.empty()) return;  // stopping, nothing left
        auto task = std::move(m_queue.front());
        m_queue.pop_front();
        guard.unlock();
        task();
        guard.lock();
    }
}

}  // namespace qdb
