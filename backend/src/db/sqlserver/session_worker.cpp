#include "db/sqlserver/session_worker.hpp"

#include <pthread.h>
#include <sched.h>

#include <stdexcept>

namespace qdb::mssql {

namespace {

// How often a waiting caller looks at the stop flag.
constexpr std::chrono::milliseconds kStopPoll{20};

}  // namespace

thread_local SessionWorker::Shared* SessionWorker::t_current = nullptr;

SessionWorker::SessionWorker() : m_shared(std::make_shared<Shared>()) {
    m_thread = std::thread([shared = m_shared] { serve(shared); });
}

SessionWorker::~SessionWorker() {
    // Left to a call: the thread was let go then.
    if (!m_thread.joinable()) return;
    {
        std::lock_guard lock(m_shared->mutex);
        m_shared->quit = true;
    }
    m_shared->wake.notify_one();
    // Freed by its own job's end (never while a caller waits): nothing to wait for.
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
}

void SessionWorker::serve(const std::shared_ptr<Shared>& shared) {
    Shared& s = *shared;
    t_current = &s;
    std::unique_lock lock(s.mutex);
    for (;;) {
        s.wake.wait(lock, [&] { return s.job || s.quit; });
        if (!s.job) return;
        std::function<void()> job = std::move(s.job);
        s.job = nullptr;
        lock.unlock();
        std::exception_ptr error;
        try {
            job();
        } catch (...) {
            error = std::current_exception();
        }
        // What the job holds goes before its caller hears back: the caller
        // then still holds the session, so this is never the session's end
        // unless the caller has left.
        job = nullptr;
        lock.lock();
        if (s.abandoned) return;
        s.error = error;
        s.done = true;
        // Woken with the lock free, the caller need not wait for it again.
        lock.unlock();
        s.ended.notify_one();
        lock.lock();
    }
}

SessionWorker::Ended SessionWorker::run(std::function<void()> job, const Wait& wait) {
    Shared& s = *m_shared;
    // Its thread serves no other call: nothing would ever answer this one.
    if (s.abandoned) throw std::logic_error("a session's worker was asked again after a call was left to it");
    std::unique_lock lock(s.mutex);
    s.job = std::move(job);
    s.done = false;
    s.error = nullptr;
    lock.unlock();
    s.wake.notify_one();
    lock.lock();
    Ended why = Ended::Done;
    while (!s.done) {
        if (wait.stop && wait.stop->load()) {
            why = Ended::Stop;
            break;
        }
        const auto now = Clock::now();
        if (wait.deadline && now >= *wait.deadline) {
            why = Ended::Bound;
            break;
        }
        Clock::duration slice = kStopPoll;
        if (wait.deadline) slice = std::min(slice, *wait.deadline - now);
        s.ended.wait_for(lock, slice);
    }
    if (why != Ended::Done) {
        if (wait.cut) wait.cut(why);
        if (!wait.cut || !s.ended.wait_for(lock, wait.come_back, [&] { return s.done; })) {
            s.abandoned = true;
            lock.unlock();
            // Left to db-lib, the thread runs on at the lowest priority.
            sched_param lowest{};
            pthread_setschedparam(m_thread.native_handle(), SCHED_IDLE, &lowest);
            m_thread.detach();
            return why;
        }
    }
    std::exception_ptr error = std::move(s.error);
    s.error = nullptr;
    s.done = false;
    lock.unlock();
    if (why == Ended::Done && error) std::rethrow_exception(error);
    return why;
}

}  // namespace qdb::mssql
