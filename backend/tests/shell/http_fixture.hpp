/*
 * Accepts connections one after another on a background thread and answers a single request on
 * each from a map of path to body. A mutex guards the map, so a test can add bodies while the
 * server runs, which it needs to do when a body contains the server's own URL.
 */
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <string>
#include <thread>

// A loopback HTTP server on a free port serving fixed bodies by path; stopped
// and joined by its destructor.
class HttpFixture {
public:
    // Port 0 lets the system pick a free port. The acceptor is already bound and listening before
    // the thread starts, so url() works at once and early connections wait in the backlog.
    HttpFixture() : m_acceptor(m_io, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        m_thread = std::thread([this] { serve(); });
    }
    ~HttpFixture() {
        m_stopping = true;
        boost::system::error_code ec;
        // Wake the blocking accept with one last connection.
        boost::asio::ip::tcp::socket poke(m_io);
        poke.connect(m_acceptor.local_endpoint(), ec);
        m_thread.join();
    }
    void put(const std::string& path, std::string body) {
        std::lock_guard lock(m_mutex);
        m_bodies[path] = std::move(body);
    }
    // The path is appended as given and needs its leading slash, as in "/pkg".
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(m_acceptor.local_endpoint().port()) + path;
    }

private:
    void serve() {
        namespace http = boost::beast::http;
        while (!m_stopping) {
            boost::asio::ip::tcp::socket socket(m_io);
            boost::system::error_code ec;
            m_acceptor.accept(socket, ec);
            if (ec || m_stopping) continue;
            boost::beast::flat_buffer buffer;
            http::request<http::string_body> request;
            http::read(socket, buffer, request, ec);
            if (ec) continue;
            http::response<http::string_body> response{http::status::ok, 11};
            {
                std::lock_guard lock(m_mutex);
                // The whole request target is the key, so a query string would make the lookup
                // miss and give a 404 with an empty body.
                const auto it = m_bodies.find(std::string(request.target()));
                if (it == m_bodies.end()) response.result(http::status::not_found);
                else response.body() = it->second;
            }
            response.keep_alive(false);
            // Sets Content-Length from the body, so it has to come after the body is filled in.
            response.prepare_payload();
            http::write(socket, response, ec);
        }
    }

    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_bodies;
    bool m_stopping = false;
    std::thread m_thread;
};
