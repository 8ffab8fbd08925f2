#pragma once
// A Redis server of the test's own, for settings the shared servers must not
// take (a renamed command, a client limit): redis-server from the PATH on a
// free loopback port, stopped with the object.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qdb::test {

class LaunchedRedis {
public:
    explicit LaunchedRedis(const std::vector<std::string>& settings) {
        // A port found free may be taken before the server binds it: try another.
        for (int attempt = 0; attempt < 5 && m_pid <= 0; ++attempt) launch(settings);
        if (m_pid <= 0) throw std::runtime_error("redis-server did not start");
    }
    ~LaunchedRedis() {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    LaunchedRedis(const LaunchedRedis&) = delete;
    LaunchedRedis& operator=(const LaunchedRedis&) = delete;

    std::uint16_t port() const { return m_port; }

private:
    static std::uint16_t free_port() {
        boost::asio::io_context io;
        boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
        return acceptor.local_endpoint().port();
    }

    bool answers() const {
        try {
            boost::asio::io_context io;
            boost::asio::ip::tcp::socket socket(io);
            socket.connect({boost::asio::ip::make_address("127.0.0.1"), m_port});
            boost::asio::write(socket, boost::asio::buffer(std::string("*1\r\n$4\r\nPING\r\n")));
            char reply[64];
            return socket.read_some(boost::asio::buffer(reply)) > 0;
        } catch (const std::exception&) {
            return false;
        }
    }

    void launch(const std::vector<std::string>& settings) {
        m_port = free_port();
        std::vector<std::string> words{"redis-server", "--port",      std::to_string(m_port), "--bind",
                                       "127.0.0.1",    "--save",      "",                     "--appendonly",
                                       "no",           "--daemonize", "no",                   "--dir",
                                       "/tmp"};
        words.insert(words.end(), settings.begin(), settings.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) throw std::runtime_error("redis-server could not be started");
        if (pid == 0) {
            // A test that dies (a crash, a closed output pipe) takes its server with it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execvp("redis-server", argv.data());
            ::_exit(127);
        }
        for (int wait = 0; wait < 200; ++wait) {
            if (answers()) {
                m_pid = pid;
                return;
            }
            if (::waitpid(pid, nullptr, WNOHANG) == pid) return;  // the port was taken
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }

    pid_t m_pid = 0;
    std::uint16_t m_port = 0;
};

}  // namespace qdb::test
