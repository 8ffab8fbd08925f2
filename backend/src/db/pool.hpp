#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "db/error.hpp"

namespace qdb {

inline constexpr const char* kPoolTimedOut = "pool timed out while waiting for an open connection";
// What an acquire answers once the pool is closed.
inline constexpr const char* kPoolClosed = "The connection was closed by disconnect";

struct PoolSettings {
    // Which idle connection an acquire takes: the one returned last keeps few
    // connections warm; the one returned first rotates through all of them.
    enum class IdleOrder { NewestFirst, OldestFirst };

    std::size_t max_size = 5;
    IdleOrder idle_order = IdleOrder::NewestFirst;
    std::chrono::milliseconds acquire_timeout{30'000};
    std::chrono::milliseconds idle_timeout{600'000};
    std::chrono::milliseconds max_lifetime{1'800'000};
    std::chrono::milliseconds upkeep_interval{600'000};  // expiry is also checked at hand-out
    // Tests move time by hand through these; empty means the steady clock and
    // a real sleep. Waits for a free connection still block on real time, in
    // short slices, so a waiter notices a moved clock.
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<void(std::chrono::milliseconds)> sleep;
};

// Thrown by an open hook when the server refused the TCP connection: the pool
// tries again after 10 ms, doubling, never longer than a fifth of the time
// that was left at the first attempt, until the acquire time-out is spent.
class ConnectRefused : public DbError {
public:
    explicit ConnectRefused(std::string message) : DbError(Kind::Database, std::move(message)) {}
};

// A bounded pool of connections of one kind, shared by every operation of a
// driver. No minimum size: connections open on demand and the upkeep closes
// idle and aged ones. Waiters are served in arrival order.
template <class Conn>
class Pool : public std::enable_shared_from_this<Pool<Conn>> {
    struct PrivateTag {};

public:
    using Clock = std::chrono::steady_clock;

    struct Hooks {
        std::function<std::unique_ptr<Conn>()> open;  // may throw DbError / ConnectRefused
        std::function<bool(Conn&)> is_healthy;  // optional; run before an idle connection is handed out
        // Optional: the test of Check::Alive, that the connection answers and
        // no more; is_healthy stands in for it when unset.
        std::function<bool(Conn&)> is_alive;
        std::function<bool(Conn&)> reset;       // optional; run when a lease comes back; false closes it
        // Optional, used instead of `open` when set: receives the time left of
        // the acquire so a client can bound its own connect.
        std::function<std::unique_ptr<Conn>(std::chrono::milliseconds)> open_within;
    };

private:
    struct Entry {
        std::unique_ptr<Conn> conn;
        Clock::time_point created{};
        Clock::time_point idle_since{};
    };

public:
    class Lease {
    public:
        Lease(Lease&& other) noexcept = default;
        Lease& operator=(Lease&& other) noexcept {
            if (this != &other) {
                give_back();
                m_pool = std::move(other.m_pool);
                m_entry = std::move(other.m_entry);
            }
            return *this;
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { give_back(); }

        Conn& operator*() const { return *m_entry.conn; }
        Conn* operator->() const { return m_entry.conn.get(); }

        // Close the connection instead of returning it (it is broken, or in a
        // state the next user must not inherit).
        void discard() noexcept {
            if (!m_pool) return;
            m_entry.conn.reset();
            m_pool->slot_freed();
            m_pool.reset();
        }

    private:
        friend class Pool;
        Lease(std::shared_ptr<Pool> pool, Entry entry)
            : m_pool(std::move(pool)), m_entry(std::move(entry)) {}

        void give_back() noexcept {
            if (!m_pool) return;
            auto pool = std::move(m_pool);
            pool->release(std::move(m_entry));
        }

        std::shared_ptr<Pool> m_pool;
        Entry m_entry;
    };

    static std::shared_ptr<Pool> create(Hooks hooks, PoolSettings settings = {}) {
        auto pool = std::make_shared<Pool>(PrivateTag{}, std::move(hooks), std::move(settings));
        pool->start_upkeep();
        return pool;
    }

    Pool(PrivateTag, Hooks hooks, PoolSettings settings)
        : m_hooks(std::move(hooks)), m_settings(std::move(settings)) {
        if (m_settings.max_size == 0) m_settings.max_size = 1;
    }

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    ~Pool() {
        {
            std::lock_guard lock(m_upkeep_mutex);
            m_stopping = true;
        }
        m_upkeep_wake.notify_all();
        if (m_upkeep.joinable()) m_upkeep.join();
    }

    // Whether an idle connection is tested before it is handed out. A caller
    // whose own first exchange is the test (a bounded ping) skips it: the
    // test's round trip would wait on a silent server without a bound.
    // Alive: a lighter test, for a caller that needs less of the connection.
    enum class Check { Idle, Alive, None };

    // An idle connection (tested first), a new one when fewer than max_size
    // are open, or a place in the queue. The whole call, connection attempts
    // included, is bounded by acquire_timeout.
    Lease acquire(Check check = Check::Idle) {
        const auto deadline = now() + m_settings.acquire_timeout;
        std::optional<Entry> got;
        {
            std::unique_lock lock(m_mutex);
            if (m_closed) throw DbError::database(kPoolClosed);
            if (m_waiters.empty() && !m_idle.empty()) {
                if (m_settings.idle_order == PoolSettings::IdleOrder::OldestFirst) {
                    got = std::move(m_idle.front());
                    m_idle.pop_front();
                } else {
                    got = std::move(m_idle.back());
                    m_idle.pop_back();
                }
            } else if (m_waiters.empty() && m_size < m_settings.max_size) {
                ++m_size;
            } else {
                Waiter me;
                m_waiters.push_back(&me);
                while (!me.entry && !me.may_open) {
                    if (m_closed) {
                        std::erase(m_waiters, &me);
                        throw DbError::database(kPoolClosed);
                    }
                    const auto left = deadline - now();
                    if (left <= Clock::duration::zero()) {
                        std::erase(m_waiters, &me);
                        throw DbError::database(kPoolTimedOut);
                    }
                    me.wake.wait_for(lock, std::min<Clock::duration>(left, kWaitSlice));
                }
                got = std::move(me.entry);
            }
        }
        // From here on this call owns one slot: either `got` or a licence to open.
        if (got) {
            if (usable(*got, check)) return Lease(this->shared_from_this(), std::move(*got));
            got->conn.reset();
        }
        return Lease(this->shared_from_this(), open_new(deadline));
    }

    // Refuses every later acquire and ends the waiting ones, each with
    // kPoolClosed; leases out stay valid until they come back.
    void close() {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        for (Waiter* w : m_waiters) w->wake.notify_one();
    }

    // Closes idle connections past their idle time or their lifetime. The
    // upkeep thread calls it; tests call it after moving the clock.
    void run_upkeep() {
        std::vector<std::unique_ptr<Conn>> doomed;
        {
            std::lock_guard lock(m_mutex);
            const auto t = now();
            for (auto it = m_idle.begin(); it != m_idle.end();) {
                if (expired(*it, t)) {
                    doomed.push_back(std::move(it->conn));
                    it = m_idle.erase(it);
                    slot_freed_locked();
                } else {
                    ++it;
                }
            }
        }
        // Closed outside the lock: closing may block on the peer.
    }

    std::size_t size() const {
        std::lock_guard lock(m_mutex);
        return m_size;
    }
    std::size_t idle_count() const {
        std::lock_guard lock(m_mutex);
        return m_idle.size();
    }
    std::size_t waiting_count() const {
        std::lock_guard lock(m_mutex);
        return m_waiters.size();
    }

private:
    static constexpr std::chrono::milliseconds kWaitSlice{20};
    static constexpr std::chrono::milliseconds kFirstPause{10};

    struct Waiter {
        std::condition_variable wake;
        std::optional<Entry> entry;
        bool may_open = false;
    };

    Clock::time_point now() const { return m_settings.now ? m_settings.now() : Clock::now(); }

    void pause(std::chrono::milliseconds d) const {
        if (m_settings.sleep)
            m_settings.sleep(d);
        else
            std::this_thread::sleep_for(d);
    }

    bool expired(const Entry& e, Clock::time_point t) const {
        return t - e.idle_since > m_settings.idle_timeout || t - e.created > m_settings.max_lifetime;
    }

    bool usable(Entry& e, Check check) const {
        if (expired(e, now())) return false;
        if (check == Check::None) return true;
        const auto& test = check == Check::Alive && m_hooks.is_alive ? m_hooks.is_alive : m_hooks.is_healthy;
        if (!test) return true;
        try {
            return test(*e.conn);
        } catch (...) {
            return false;
        }
    }

    Entry open_new(Clock::time_point deadline) {
        const auto first = now();
        const auto longest_pause =
            std::chrono::duration_cast<std::chrono::milliseconds>((deadline - first) / 5);
        auto next_pause = kFirstPause;
        try {
            for (;;) {
                const auto left =
                    std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
                if (left <= std::chrono::milliseconds::zero())
                    throw DbError::database(kPoolTimedOut);
                try {
                    auto conn = m_hooks.open_within ? m_hooks.open_within(left) : m_hooks.open();
                    if (!conn) throw DbError::database("the connection could not be opened");
                    const auto t = now();
                    return Entry{std::move(conn), t, t};
                } catch (const ConnectRefused&) {
                    const auto rest =
                        std::chrono::ceil<std::chrono::milliseconds>(deadline - now());
                    if (rest <= std::chrono::milliseconds::zero())
                        throw DbError::database(kPoolTimedOut);
                    const auto p = std::max(std::chrono::milliseconds{1},
                                            std::min({next_pause, longest_pause, rest}));
                    pause(p);
                    next_pause *= 2;
                }
            }
        } catch (...) {
            slot_freed();
            throw;
        }
    }

    void release(Entry entry) noexcept {
        bool keep = static_cast<bool>(entry.conn);
        if (keep && m_hooks.reset) {
            try {
                keep = m_hooks.reset(*entry.conn);
            } catch (...) {
                keep = false;
            }
        }
        if (!keep) {
            entry.conn.reset();
            slot_freed();
            return;
        }
        std::lock_guard lock(m_mutex);
        entry.idle_since = now();
        if (!m_waiters.empty()) {
            Waiter* w = m_waiters.front();
            m_waiters.pop_front();
            w->entry = std::move(entry);
            w->wake.notify_one();
        } else {
            m_idle.push_back(std::move(entry));
        }
    }

    void slot_freed() noexcept {
        std::lock_guard lock(m_mutex);
        slot_freed_locked();
    }

    // A connection closed: its place goes to the first waiter, who opens anew.
    void slot_freed_locked() noexcept {
        if (!m_waiters.empty()) {
            Waiter* w = m_waiters.front();
            m_waiters.pop_front();
            w->may_open = true;
            w->wake.notify_one();
        } else {
            --m_size;
        }
    }

    void start_upkeep() {
        const auto interval = std::max(m_settings.upkeep_interval, std::chrono::milliseconds{1});
        // The thread never owns the pool: the destructor stops and joins it.
        m_upkeep = std::thread([this, interval] {
            std::unique_lock lock(m_upkeep_mutex);
            while (!m_upkeep_wake.wait_for(lock, interval, [this] { return m_stopping; })) {
                lock.unlock();
                run_upkeep();
                lock.lock();
            }
        });
    }

    Hooks m_hooks;
    PoolSettings m_settings;

    mutable std::mutex m_mutex;
    std::deque<Entry> m_idle;       // most recently returned at the back
    std::deque<Waiter*> m_waiters;  // arrival order
    std::size_t m_size = 0;         // open, leased or being opened
    bool m_closed = false;

    std::mutex m_upkeep_mutex;
    std::condition_variable m_upkeep_wake;
    bool m_stopping = false;
    std::thread m_upkeep;
};

}  // namespace qdb
