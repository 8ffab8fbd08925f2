/*
 * Keeps open connections in a map behind a lock that admits threads by ticket. Each arrival takes
 * the next number and waits for its turn, so a reader behind a waiting writer waits too. Lookups
 * hand out shared pointers, so a driver taken from the map lives on while a caller uses it.
 */
#include "state/app_state.hpp"

#include <shared_mutex>

namespace qdb {

void FairRwLock::lock_shared() {
    std::unique_lock guard(m_mutex);
    const std::uint64_t ticket = m_next_ticket++;
    m_cv.wait(guard, [&] { return m_serving == ticket && !m_writer; });
    ++m_readers;
    // Advancing the turn here lets the next ticket in at once if it is a reader; a writer with
    // that ticket still waits for m_readers to reach 0.
    ++m_serving;
    m_cv.notify_all();
}

void FairRwLock::unlock_shared() {
    std::lock_guard guard(m_mutex);
    if (--m_readers == 0) m_cv.notify_all();
}

void FairRwLock::lock() {
    std::unique_lock guard(m_mutex);
    const std::uint64_t ticket = m_next_ticket++;
    m_cv.wait(guard, [&] { return m_serving == ticket && !m_writer && m_readers == 0; });
    m_writer = true;
    ++m_serving;
}

void FairRwLock::unlock() {
    std::lock_guard guard(m_mutex);
    m_writer = false;
    m_cv.notify_all();
}

DriverPtr AppState::get_connection(std::string_view id) const {
    std::shared_lock guard(m_lock);
    auto it = m_connections.find(std::string(id));
    return it == m_connections.end() ? nullptr : it->second;
}

DriverPtr AppState::get_driver(std::string_view id) const {
    DriverPtr driver = get_connection(id);
    if (!driver) throw DbError::not_found(std::string(id));
    return driver;
}

void AppState::insert(std::string id, DriverPtr driver) {
    std::unique_lock guard(m_lock);
    // The replaced driver is released here, under the lock.
    m_connections.insert_or_assign(std::move(id), std::move(driver));
}

DriverPtr AppState::take(std::string_view id) {
    std::unique_lock guard(m_lock);
    auto it = m_connections.find(std::string(id));
    if (it == m_connections.end()) return nullptr;
    DriverPtr driver = std::move(it->second);
    m_connections.erase(it);
    return driver;
}

}  // namespace qdb
