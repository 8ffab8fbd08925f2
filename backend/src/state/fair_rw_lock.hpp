#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace qdb {

// Reader-writer lock served in arrival order: a waiting writer holds back the
// readers that come after it, so connect/disconnect are never starved.
class FairRwLock {
public:
    void lock_shared();
    void unlock_shared();
    void lock();
    void unlock();

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::uint64_t m_next_ticket = 0;
    std::uint64_t m_serving = 0;  // first ticket not yet admitted
    int m_readers = 0;
    bool m_writer = false;
};

}  // namespace qdb
