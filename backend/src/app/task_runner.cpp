#include "app/task_runner.hpp"

#include <system_error>

#include "app/threads.hpp"

namespace qdb {

TaskRunner::TaskRunner(std::chrono::milliseconds idle_exit, std::size_t kept) : m_idle_exit(idle_exit), m_kept(kept) {
    // Started now, while threads are to be had.
    std::lock_guard guard(m_mutex);
    try {
        for (std::size_t i = 0; i < m_kept; ++i) {
            std::thread thread = start_thread([this] { worker(); });
            const auto id = thread.get_id();
            m_threads.emplace(id, std::move(thread));
        }
    } catch (const std::system_error&) {
        // Fewer kept workers, then; posts try again.
    }
}

TaskRunner::~TaskRunner() {
    std::vector<std::thread> ended;
    {
        std::unique_lock guard(m_mutex);
        m_stopping = true;
        m_wake.notify_all();
        m_all_ended.wait(guard, [this] { return m_threads.empty(); });
        ended.swap(m_exited);
    }
    for (auto& thread : ended) thread.join();
}

bool TaskRunner::post(std::function<void()> task) {
    join_exited();
    {
        std::lock_guard guard(m_mutex);
        // While stopping, the workers left finish what is queued.
        if (!m_stopping && m_queue.size() >= m_idle) {
            try {
                // Made under the lock: the worker finds itself in m_threads.
                std::thread thread = start_thread([this] { worker(); });
                const auto id = thread.get_id();
                m_threads.emplace(id, std::move(thread));
            } catch (const std::system_error&) {
                // A runner with kept workers runs short tasks only: this one
                // waits for a worker that lives. Any other task would wait
                // behind ones that may never end: it is refused (and released
                // after the lock).
                if (m_kept == 0 || m_threads.empty()) return false;
            }
        }
        m_queue.push_back(std::move(task));
    }
    m_wake.notify_one();
    return true;
}

std::size_t TaskRunner::threads() const {
    std::lock_guard guard(m_mutex);
    return m_threads.size();
}

void TaskRunner::join_exited() {
    std::vector<std::thread> ended;
    {
        std::lock_guard guard(m_mutex);
        ended.swap(m_exited);
    }
    for (auto& thread : ended) thread.join();
}

void TaskRunner::worker() {
    std::unique_lock guard(m_mutex);
    while (true) {
        ++m_idle;
        m_wake.wait_for(guard, m_idle_exit, [this] { return m_stopping || !m_queue.empty(); });
        --m_idle;
        if (m_queue.empty()) {
            if (!m_stopping && m_threads.size() <= m_kept) continue;
            break;  // idle too long, or stopping with nothing left
        }
        {
            auto task = std::move(m_queue.front());
            m_queue.pop_front();
            guard.unlock();
            task();
            // What the task holds is released here, before the lock: releasing
            // it may post again.
        }
        guard.lock();
    }
    // A thread cannot join itself: it hands its handle over and ends.
    auto self = m_threads.find(std::this_thread::get_id());
    m_exited.push_back(std::move(self->second));
    m_threads.erase(self);
    if (m_threads.empty()) m_all_ended.notify_all();
}

}  // namespace qdb
