#include "db/sqlserver/session_worker.hpp"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>

namespace qdb::mssql {

namespace {

// How often a waiting caller looks at the stop flag.
constexpr std::chrono::milliseconds kStopPoll{20};
// How long the thread looks for a job said to follow before it sleeps: a
// sleep and a wake-up cost more than this.
constexpr std::chrono::microseconds kSpin{50};

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

std::uint32_t* word(std::atomic<std::uint32_t>& a) { return reinterpret_cast<std::uint32_t*>(&a); }

// Sleeps while `a` holds `expected`, at most until `until` (steady_clock is
// CLOCK_MONOTONIC); may return early, as any futex wait.
void sleep_on(std::atomic<std::uint32_t>& a, std::uint32_t expected,
              std::optional<SessionWorker::Clock::time_point> until) {
    timespec at{};
    if (until) {
        const auto since = until->time_since_epoch();
        const auto s = std::chrono::duration_cast<std::chrono::seconds>(since);
        at.tv_sec = static_cast<time_t>(s.count());
        at.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - s).count());
    }
    ::syscall(SYS_futex, word(a), FUTEX_WAIT_BITSET_PRIVATE, expected, until ? &at : nullptr, nullptr,
              FUTEX_BITSET_MATCH_ANY);
}

void wake(std::atomic<std::uint32_t>& a) { ::syscall(SYS_futex, word(a), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

}  // namespace

thread_local SessionWorker::Shared* SessionWorker::t_current = nullptr;

SessionWorker::SessionWorker() : m_shared(std::make_shared<Shared>()) {
    m_thread = std::thread([shared = m_shared] { serve(shared); });
}

SessionWorker::~SessionWorker() {
    // Left to a call: the thread was let go then.
    if (!m_thread.joinable()) return;
    Shared& s = *m_shared;
    s.quit.store(true, std::memory_order_relaxed);
    s.posted.fetch_add(1);
    if (s.thread_asleep.load()) wake(s.posted);
    // Freed by its own job's end (never while a caller waits): nothing to wait for.
    if (m_thread.get_id() == std::this_thread::get_id())
        m_thread.detach();
    else
        m_thread.join();
}

void SessionWorker::serve(const std::shared_ptr<Shared>& shared) {
    Shared& s = *shared;
    t_current = &s;
    std::uint32_t seen = 0;
    bool more_follows = false;
    for (;;) {
        if (more_follows) {
            const auto spin_end = Clock::now() + kSpin;
            for (unsigned i = 1; s.posted.load(std::memory_order_acquire) == seen; ++i) {
                if (i % 64 == 0 && Clock::now() >= spin_end) break;
                relax();
            }
        }
        // Asleep is said before the last look, and posting looks at it
        // after posting: one of the two sees the other.
        while (s.posted.load() == seen) {
            s.thread_asleep.store(true);
            if (s.posted.load() == seen) sleep_on(s.posted, seen, std::nullopt);
            s.thread_asleep.store(false, std::memory_order_relaxed);
        }
        seen = s.posted.load(std::memory_order_acquire);
        if (s.quit.load(std::memory_order_relaxed)) return;
        std::function<void()> job = std::move(s.job);
        s.job = nullptr;
        more_follows = s.more_follows;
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
        s.error = std::move(error);
        std::uint32_t running = kRunning;
        if (!s.phase.compare_exchange_strong(running, kDone)) return;  // left
        if (s.caller_asleep.load()) wake(s.phase);
    }
}

bool SessionWorker::await_end(Shared& s, Clock::time_point until) {
    if (s.phase.load(std::memory_order_acquire) != kRunning) return true;
    s.caller_asleep.store(true);
    if (s.phase.load() == kRunning) sleep_on(s.phase, kRunning, until);
    s.caller_asleep.store(false, std::memory_order_relaxed);
    return s.phase.load(std::memory_order_acquire) != kRunning;
}

SessionWorker::Ended SessionWorker::run(std::function<void()> job, const Wait& wait) {
    Shared& s = *m_shared;
    // Its thread serves no other call: nothing would ever answer this one.
    if (s.abandoned) throw std::logic_error("a session's worker was asked again after a call was left to it");
    s.job = std::move(job);
    s.more_follows = wait.more_follows;
    s.error = nullptr;
    s.rest_deadline.store(kNoDeadline, std::memory_order_relaxed);
    s.phase.store(kRunning, std::memory_order_relaxed);
    s.posted.fetch_add(1);
    if (s.thread_asleep.load()) wake(s.posted);
    Ended why = Ended::Done;
    std::optional<Clock::time_point> deadline = wait.deadline;
    std::optional<Clock::time_point> stop_at;  // when the stop cuts the call
    while (s.phase.load(std::memory_order_acquire) != kDone) {
        if (wait.stop && !stop_at && wait.stop->load()) stop_at = Clock::now() + wait.after_stop;
        if (stop_at && Clock::now() >= *stop_at) {
            why = Ended::Stop;
            break;
        }
        if (const Clock::rep rest = s.rest_deadline.load(std::memory_order_acquire); rest != kNoDeadline) {
            const Clock::time_point at{Clock::duration(rest)};
            deadline = deadline ? std::min(*deadline, at) : at;
        }
        const auto now = Clock::now();
        if (deadline && now >= *deadline) {
            why = Ended::Bound;
            break;
        }
        auto until = now + kStopPoll;
        if (deadline) until = std::min(until, *deadline);
        if (stop_at) until = std::min(until, *stop_at);
        await_end(s, until);
    }
    if (why != Ended::Done) {
        bool back = false;
        if (wait.cut) {
            wait.cut(why);
            const auto until = Clock::now() + wait.come_back;
            while (!(back = await_end(s, until)) && Clock::now() < until) {
            }
        }
        if (!back) {
            std::unique_lock lock(s.mutex);
            std::uint32_t running = kRunning;
            // Else it came back meanwhile.
            if (s.phase.compare_exchange_strong(running, kLeft)) {
                s.abandoned = true;
                lock.unlock();
                // Left to db-lib, the thread runs on at the lowest priority.
                sched_param lowest{};
                pthread_setschedparam(m_thread.native_handle(), SCHED_IDLE, &lowest);
                m_thread.detach();
                return why;
            }
        }
    }
    std::exception_ptr error = std::move(s.error);
    s.error = nullptr;
    if (why == Ended::Done && error) std::rethrow_exception(error);
    return why;
}

}  // namespace qdb::mssql
