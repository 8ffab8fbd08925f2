#include "app/task_runner.hpp"

#include <system_error>

#include "app/threads.hpp"

namespace qdb {

TaskRunner::TaskRunner(std::chrono::milliseconds idle_exit) : m_idle_exit(idle_exit) {}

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

void TaskRunner::post(std::function<void()> task) {
    join_exited();
    {
        std::lock_guard guard(m_mutex);
        m_queue.push_back(std::move(task));
        // While stopping, the workers left finish what is queued.
        if (!m_stopping && m_queue.size() > m_idle) {
            try {
                // Made under the lock: the worker finds itself in m_threads.
                std::thread thread = start_thread([this] { worker(); });
                const auto id = thread.get_id();
                m_threads.emplace(id, std::move(thread));
            } catch (const std::system_error&) {
                // No thread to be had now: the task waits for a worker that
                // finishes, or for the next post to try again.
            }
        }
    }
    m_wake.notify_one();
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
        if (m_queue.empty()) break;  // idle too long, or stopping with nothing left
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
