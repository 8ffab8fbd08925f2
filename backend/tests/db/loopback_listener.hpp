#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace qdb::test {

// A socket listening on 127.0.0.1 at a port the system picks, for the tests'
// own peers; its port goes to `port`.
inline int listen_on_loopback(int backlog, std::uint16_t& port, const std::string& who) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof at;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), size) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error(who + ": no listening socket");
    }
    port = ntohs(at.sin_port);
    return fd;
}

}  // namespace qdb::test
