#pragma once
// Internal to the SQL Server driver: the one thread that makes a session's
// db-lib calls, from its log-in to its close.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace qdb::mssql {

// db-lib blocks, and on some answers loops for good without reading, so a
// session's calls run on a thread of its own while the caller waits for the
// call, its bound or the stop. The thread lives as long as the session. A
// call that does not come back once cut is left to the thread: the thread
// runs nothing after it, at the lowest priority, and ends once (if ever)
// the call returns. db-lib's loops on a closed socket make no system call
// and ask no handler, so nothing ends them sooner; how many such threads
// may run is the client's to bound (LeftCalls).
class SessionWorker {
public:
    using Clock = std::chrono::steady_clock;
    enum class Ended { Done, Bound, Stop };
    struct Wait {
        std::optional<Clock::time_point> deadline;
        const std::atomic<bool>* stop = nullptr;
        // At the deadline or the stop: ends the call's waits (shuts its
        // socket down), then the call has `come_back` to return. Without
        // it the call is left at once.
        std::function<void(Ended)> cut;
        Clock::duration come_back{};
        // Once the stop is set, the call still has this long to end before
        // it is cut (a write whose request may have gone out answers as
        // usual when the server does).
        Clock::duration after_stop{};
        // Another call follows at once (a statement its USE, the rollback
        // of the hand-back a statement): the thread looks for it a while
        // before it sleeps.
        bool more_follows = false;
    };

    // Throws std::system_error when the system gives no thread.
    SessionWorker();
    // Ends the thread, unless a call was left to it.
    ~SessionWorker();
    SessionWorker(const SessionWorker&) = delete;
    SessionWorker& operator=(const SessionWorker&) = delete;

    // Runs `job` on the thread and waits. Done: the job returned, and what
    // it threw is thrown here. Bound or Stop: it was cut, and either came
    // back (its outcome dropped) or was left to the thread (abandoned()).
    // Once abandoned, throws std::logic_error.
    Ended run(std::function<void()> job, const Wait& wait);
    // A call was left to the thread: it takes no other.
    bool abandoned() const { return m_shared->abandoned.load(); }
    // On a worker's thread, inside a job: the caller's wait also ends at
    // `at`, for a part of the job with a bound of its own (the caller sees
    // it within its stop poll, so a bound under that poll may end late).
    static void bound_rest_at(Clock::time_point at) {
        t_current->rest_deadline.store(at.time_since_epoch().count(), std::memory_order_release);
    }

    // On a worker's thread, inside a job: runs `touch`, which reaches the
    // waiting caller's objects, unless the caller has left the job; false then.
    template <class F>
    static bool for_caller(F&& touch) {
        std::lock_guard lock(t_current->mutex);
        if (t_current->abandoned.load(std::memory_order_relaxed)) return false;
        touch();
        return true;
    }

private:
    // What the job is at: the caller waits on it.
    enum Phase : std::uint32_t { kRunning, kDone, kLeft };
    static constexpr Clock::rep kNoDeadline = std::numeric_limits<Clock::rep>::max();
    // The two threads hand over through atomics, each sleeping on a futex
    // only once it has nothing else to do, and woken only when asleep.
    struct Shared {
        std::atomic<std::uint32_t> posted{0};  // jobs posted; the thread waits on it
        std::atomic<bool> thread_asleep{false};
        std::atomic<std::uint32_t> phase{kDone};
        std::atomic<bool> caller_asleep{false};
        std::atomic<bool> quit{false};
        // Set by the job (bound_rest_at); none while kNoDeadline.
        std::atomic<Clock::rep> rest_deadline{kNoDeadline};
        std::function<void()> job;
        bool more_follows = false;  // the job's
        std::exception_ptr error;
        // Held while a job reaches its caller, and while the caller leaves.
        std::mutex mutex;
        std::atomic<bool> abandoned{false};
    };
    static void serve(const std::shared_ptr<Shared>& shared);
    // Waits for the job's end until `until`; true once it ended.
    static bool await_end(Shared& s, Clock::time_point until);
    static thread_local Shared* t_current;

    // Shared with the thread, which outlives this object once abandoned.
    std::shared_ptr<Shared> m_shared;
    std::thread m_thread;
};

}  // namespace qdb::mssql
