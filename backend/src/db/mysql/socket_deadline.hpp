#pragma once

#include <chrono>

namespace qdb::mysql {

// Shuts a socket down once `within` has passed, unless disarmed first: a
// client library's blocking read then fails at once, however the server
// paces its answer. One thread serves every deadline of the process.
class SocketDeadline {
public:
    SocketDeadline(int fd, std::chrono::milliseconds within);
    ~SocketDeadline() { disarm(); }
    SocketDeadline(const SocketDeadline&) = delete;
    SocketDeadline& operator=(const SocketDeadline&) = delete;

    // Whether the deadline came first (the socket is then shut down). After
    // this the socket is never touched again.
    bool disarm() noexcept;

    struct Entry {
        int fd;
        std::chrono::steady_clock::time_point at;
        bool armed = true;
        bool fired = false;
    };

private:
    Entry m_entry;
};

}  // namespace qdb::mysql
