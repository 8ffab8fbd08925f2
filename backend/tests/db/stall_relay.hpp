#pragma once
// A TCP relay on a free loopback port in front of a real server. hold()
// makes it stop passing bytes either way while every socket stays open: to
// the client the server has gone silent. resume() passes them on again.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loopback_listener.hpp"

namespace qdb::test {

class StallRelay {
public:
    StallRelay(const std::string& host, std::uint16_t port) : m_host(host), m_port(port) {
        m_listener = listen_on_loopback(16, m_own_port, "relay");
        m_thread = std::thread([this] { run(); });
    }
    ~StallRelay() {
        m_stop = true;
        m_thread.join();
        for (const auto& p : m_pairs) {
            ::close(p.client);
            ::close(p.server);
        }
        ::close(m_listener);
    }
    StallRelay(const StallRelay&) = delete;
    StallRelay& operator=(const StallRelay&) = delete;

    std::uint16_t port() const { return m_own_port; }
    void hold() { m_held = true; }
    void resume() { m_held = false; }

private:
    int dial() const {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        if (::getaddrinfo(m_host.c_str(), std::to_string(m_port).c_str(), &hints, &found) != 0)
            return -1;
        int fd = -1;
        for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
            fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
            if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
                ::close(fd);
                fd = -1;
            }
        }
        ::freeaddrinfo(found);
        return fd;
    }

    // One thread, short polls: stop and hold are seen within 50 ms.
    void run() {
        while (!m_stop) {
            // A side that has ended is polled no more (-1 is skipped).
            std::vector<pollfd> wait{{m_listener, POLLIN, 0}};
            if (!m_held)
                for (const auto& p : m_pairs) {
                    wait.push_back({p.client_open ? p.client : -1, POLLIN, 0});
                    wait.push_back({p.server_open ? p.server : -1, POLLIN, 0});
                }
            if (::poll(wait.data(), wait.size(), 50) <= 0) continue;
            if (wait[0].revents & POLLIN) {
                const int client = ::accept(m_listener, nullptr, nullptr);
                const int server = client >= 0 ? dial() : -1;
                if (server >= 0)
                    m_pairs.push_back({client, server});
                else if (client >= 0)
                    ::close(client);
            }
            for (std::size_t i = 1; i < wait.size(); ++i) {
                if (!wait[i].revents) continue;
                Pair& p = m_pairs[(i - 1) / 2];
                const bool from_client = i % 2 == 1;
                const int to = from_client ? p.server : p.client;
                char buffer[16384];
                const ssize_t n = ::read(wait[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    (void)::send(to, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);  // its peer may be gone
                } else {
                    ::shutdown(to, SHUT_WR);  // the end of one side goes on to the other
                    (from_client ? p.client_open : p.server_open) = false;
                }
            }
        }
    }

    std::string m_host;
    std::uint16_t m_port;
    int m_listener = -1;
    std::uint16_t m_own_port = 0;
    struct Pair {
        int client;
        int server;
        bool client_open = true;
        bool server_open = true;
    };
    std::vector<Pair> m_pairs;  // only the thread changes it
    std::atomic<bool> m_held{false};
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace qdb::test
