#include "db/mysql/socket_deadline.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace qdb::mysql {

namespace {

using Clock = std::chrono::steady_clock;

class Watchdog {
public:
    // Made on first use and kept to the end of the process, with its thread.
    static Watchdog& instance() {
        static Watchdog* watchdog = new Watchdog;
        return *watchdog;
    }

    void arm(SocketDeadline::Entry* entry) {
        {
            std::lock_guard guard(m_mutex);
            m_entries.push_back(entry);
        }
        m_wake.notify_one();
    }

    bool disarm(SocketDeadline::Entry* entry) noexcept {
        std::lock_guard guard(m_mutex);
        if (entry->armed) std::erase(m_entries, entry);
        entry->armed = false;
        return entry->fired;
    }

private:
    Watchdog() { std::thread([this] { run(); }).detach(); }

    void run() {
        std::unique_lock guard(m_mutex);
        for (;;) {
            if (m_entries.empty()) {
                m_wake.wait(guard);
                continue;
            }
            const auto next = std::min_element(m_entries.begin(), m_entries.end(),
                                               [](const auto* a, const auto* b) { return a->at < b->at; });
            // A copy: wait_until reads its time point again on waking, by
            // which time the owner may have disarmed and destroyed the entry.
            const Clock::time_point at = (*next)->at;
            if (Clock::now() < at) {
                m_wake.wait_until(guard, at);
                continue;
            }
            // Under the lock: the owner cannot have disarmed it, so the
            // descriptor is still the one it registered.
            ::shutdown((*next)->fd, SHUT_RDWR);
            (*next)->fired = true;
            (*next)->armed = false;
            m_entries.erase(next);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::vector<SocketDeadline::Entry*> m_entries;  // a few at a time: the pings under way
};

}  // namespace

SocketDeadline::SocketDeadline(int fd, std::chrono::milliseconds within) : m_entry{fd, Clock::now() + within} {
    Watchdog::instance().arm(&m_entry);
}

bool SocketDeadline::disarm() noexcept { return Watchdog::instance().disarm(&m_entry); }

}  // namespace qdb::mysql
