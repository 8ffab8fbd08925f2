#include "app/serve.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <iostream>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/bridge.hpp"
#include "app/threads.hpp"
#include "db/error.hpp"

namespace qdb {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kTokenHeader = "X-Quenfeldb-Token";
constexpr std::string_view kIpcPrefix = "/ipc/";
// write_file takes up to 256 MiB of text, which grows when escaped as JSON.
constexpr std::uint64_t kBodyLimit = 1024ull * 1024 * 1024;
// Far above what a browser sends, even with every localhost cookie.
constexpr std::uint32_t kHeadLimit = 64 * 1024;
// After a failed accept (out of descriptors, say) the loop waits this long
// instead of trying again at once.
constexpr auto kAcceptBackoff = std::chrono::milliseconds(100);
// How long an answer sent before closing early may wait for the peer to stop
// sending.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);

// Counts the connections being served; the accept loop waits for a free slot.
class ConnectionSlots {
public:
    explicit ConnectionSlots(std::size_t max) : m_free(max) {}

    void acquire() {
        std::unique_lock lock(m_mutex);
        m_wake.wait(lock, [this] { return m_free > 0; });
        --m_free;
    }
    bool try_acquire() {
        std::lock_guard lock(m_mutex);
        if (m_free == 0) return false;
        --m_free;
        return true;
    }
    void release() {
        {
            std::lock_guard lock(m_mutex);
            ++m_free;
        }
        m_wake.notify_one();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::size_t m_free;
};

// One connection's place among those served. A call that has reached the
// bridge gives it up while it waits for its answer: a call may wait as long
// as its server takes, and calls stuck on a server must not keep other
// callers out. Only callers with the token get that far.
class Slot {
public:
    explicit Slot(ConnectionSlots& slots) : m_slots(slots) {}
    ~Slot() {
        if (m_held) m_slots.release();
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

    void give_up() {
        if (m_held) m_slots.release();
        m_held = false;
    }
    // After the answer: whether the connection may stay open for more.
    bool take_back() {
        if (!m_held) m_held = m_slots.try_acquire();
        return m_held;
    }

private:
    ConnectionSlots& m_slots;
    bool m_held = true;
};

// The connection's socket for Beast's synchronous reads, with a deadline: each
// read first waits for data, at most until then. (Beast's own deadlines need an
// event loop per connection, three more descriptors each.)
class TimedReader {
public:
    explicit TimedReader(tcp::socket& socket) : m_socket(socket) {}

    void expires_after(std::chrono::milliseconds timeout) { m_deadline = std::chrono::steady_clock::now() + timeout; }

    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                ec = beast::error::timeout;
                return 0;
            }
            pollfd ready{m_socket.native_handle(), POLLIN, 0};
            const int rc = ::poll(&ready, 1, static_cast<int>(left.count()));
            if (rc > 0) return m_socket.read_some(buffers, ec);
            if (rc < 0 && errno != EINTR) {
                ec.assign(errno, boost::system::system_category());
                return 0;
            }
        }
    }
    template <class MutableBuffers>
    std::size_t read_some(const MutableBuffers& buffers) {
        beast::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }

private:
    tcp::socket& m_socket;
    std::chrono::steady_clock::time_point m_deadline;
};

// A body of text pieces written one after another (a large answer's pieces
// go out as they are, never joined).
struct PiecesBody {
    using value_type = TextPieces;

    static std::uint64_t size(const value_type& body) {
        std::uint64_t total = 0;
        for (const std::string& piece : body) total += piece.size();
        return total;
    }

    class writer {
    public:
        // As many pieces a write as one sendmsg takes.
        static constexpr std::size_t kBatch = 64;
        using const_buffers_type = std::vector<asio::const_buffer>;

        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, const value_type& body) : m_body(body) {}

        void init(beast::error_code& ec) { ec = {}; }

        boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
            ec = {};
            const_buffers_type buffers;
            while (m_next < m_body.size() && buffers.size() < kBatch) {
                const std::string& piece = m_body[m_next++];
                if (!piece.empty()) buffers.emplace_back(piece.data(), piece.size());
            }
            if (buffers.empty()) return boost::none;
            return std::make_pair(std::move(buffers), m_next < m_body.size());
        }

    private:
        const value_type& m_body;
        std::size_t m_next = 0;
    };
};

using Response = http::response<PiecesBody>;

struct Host {
    Bridge& bridge;
    const ServeOptions& options;
    std::string token;
    std::string host_header;  // "127.0.0.1:PORT"
};

bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Response make_response(unsigned status, std::string content_type, TextPieces body, bool keep_alive) {
    Response res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, content_type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(keep_alive);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

Response make_response(unsigned status, std::string content_type, std::string body, bool keep_alive) {
    TextPieces pieces;
    pieces.push_back(std::move(body));
    return make_response(status, std::move(content_type), std::move(pieces), keep_alive);
}

Response call_bridge(Host& host, Slot& slot, std::string command, std::string body, bool keep_alive) {
    auto answer = std::make_shared<std::promise<std::pair<bool, TextPieces>>>();
    auto future = answer->get_future();
    slot.give_up();
    host.bridge.call_body(std::move(command), CallOrigin{}, std::move(body), [answer](bool ok, ReplyValue value) {
        answer->set_value({ok, std::move(value).into_pieces()});
    });
    auto [ok, pieces] = future.get();
    // With every place taken meanwhile, the answer closes the connection.
    const bool stays = slot.take_back() && keep_alive;
    return make_response(ok ? 200 : 400, "application/json", std::move(pieces), stays);
}

Response handle(Host& host, Slot& slot, http::request<http::string_body>& req) {
    const bool keep_alive = req.keep_alive();
    // A page of another site that reaches us through a rebound name sends its own Host.
    const auto host_field = req[http::field::host];
    if (std::string_view(host_field.data(), host_field.size()) != host.host_header)
        return make_response(403, "text/plain", "Forbidden", keep_alive);

    const std::string_view target(req.target().data(), req.target().size());
    if (req.method() == http::verb::post && target.starts_with(kIpcPrefix)) {
        const auto token = req[beast::string_view(kTokenHeader.data(), kTokenHeader.size())];
        if (!same_secret(std::string_view(token.data(), token.size()), host.token))
            return make_response(401, "text/plain", "Unauthorized", keep_alive);
        auto command = percent_decode(target.substr(kIpcPrefix.size()));
        if (!command) return make_response(400, "application/json",
                                           dump_json(Json("Malformed command name")), keep_alive);
        return call_bridge(host, slot, std::move(*command), std::move(req.body()), keep_alive);
    }
    if (req.method() == http::verb::get && host.options.events &&
        (target == "/events" || target.starts_with("/events?"))) {
        const auto token = req[beast::string_view(kTokenHeader.data(), kTokenHeader.size())];
        if (!same_secret(std::string_view(token.data(), token.size()), host.token))
            return make_response(401, "text/plain", "Unauthorized", keep_alive);
        return make_response(200, "application/json", host.options.events(), keep_alive);
    }
    if (req.method() == http::verb::get || req.method() == http::verb::head) {
        if (host.options.assets) {
            if (auto asset = host.options.assets(target)) {
                auto res = make_response(asset->status, asset->content_type,
                                         std::move(asset->body), keep_alive);
                for (auto& [name, value] : asset->headers) res.set(name, value);
                return res;
            }
        }
        return make_response(404, "text/plain", "Not Found", keep_alive);
    }
    return make_response(405, "text/plain", "Method Not Allowed", keep_alive);
}

// The head, then the body, each within the receive time-out.
beast::error_code receive(TimedReader& reader, beast::flat_buffer& buffer,
                          http::request_parser<http::string_body>& parser, std::chrono::milliseconds timeout) {
    beast::error_code ec;
    reader.expires_after(timeout);
    http::read_header(reader, buffer, parser, ec);
    if (ec || parser.is_done()) return ec;
    reader.expires_after(timeout);
    http::read(reader, buffer, parser, ec);
    return ec;
}

// Answers and closes while the peer may still be sending: what it sends is
// read and dropped for a moment, since closing with unread data resets the
// connection and the peer might lose the answer.
void answer_and_close(tcp::socket& socket, const Response& res) {
    beast::error_code ec;
    http::write(socket, res, ec);
    if (ec) return;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    TimedReader reader(socket);
    reader.expires_after(kLingerTime);
    std::array<char, 16 * 1024> scratch;
    while (!ec) reader.read_some(asio::buffer(scratch), ec);
}

// What the host answers when it cannot take a call in (no thread, no memory):
// the text a call's error has, so that the page shows why.
Response unavailable(const std::exception& e) {
    const auto* system = dynamic_cast<const std::system_error*>(&e);
    const bool no_thread = system && system->code() == std::errc::resource_unavailable_try_again;
    const std::string why =
        no_thread ? std::string(kNoThreadText) : "The call could not be taken in: " + std::string(e.what());
    return make_response(503, "application/json", dump_json(Json(DbError::database(why).display())), false);
}

void serve_connection(Host& host, Slot& slot, tcp::socket socket) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    TimedReader reader(socket);
    while (true) {
        Response res;
        try {
            http::request_parser<http::string_body> parser;
            parser.header_limit(kHeadLimit);
            parser.body_limit(kBodyLimit);
            ec = receive(reader, buffer, parser, host.options.receive_timeout);
            if (ec == http::error::header_limit) {
                answer_and_close(socket, make_response(431, "text/plain", "Request Header Fields Too Large", false));
                return;
            }
            if (ec) break;
            auto req = parser.release();
            res = handle(host, slot, req);
            if (req.method() == http::verb::head) res.body().clear();
        } catch (const std::exception& e) {
            // Out of memory or threads for this call: the caller learns why, and the connection ends.
            answer_and_close(socket, unavailable(e));
            return;
        }
        http::write(socket, res, ec);
        if (ec || !res.keep_alive()) break;
    }
    socket.shutdown(tcp::socket::shutdown_send, ec);
}

}  // namespace

std::string make_token() {
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes for the token");
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string token;
    // Six bits of each byte: 192 bits of secret in URL-safe characters.
    for (unsigned char b : bytes) token += kAlphabet[b & 0x3f];
    return token;
}

std::optional<std::string> percent_decode(std::string_view text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            if (text[i] == '?' || text[i] == '#') return std::nullopt;
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size() || hex(text[i + 1]) < 0 || hex(text[i + 2]) < 0)
            return std::nullopt;
        out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
        i += 2;
    }
    return out;
}

int run_serve(Bridge& bridge, const ServeOptions& options) {
    asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), options.port));
    const auto port = acceptor.local_endpoint().port();
    Host host{bridge, options, make_token(), "127.0.0.1:" + std::to_string(port)};
    std::cout << "http://127.0.0.1:" << port << "/?token=" << host.token << std::endl;

    ConnectionSlots slots(options.max_connections);
    while (true) {
        slots.acquire();
        beast::error_code ec;
        tcp::socket socket(io);
        acceptor.accept(socket, ec);
        if (ec) {
            slots.release();
            std::this_thread::sleep_for(kAcceptBackoff);
            continue;
        }
        // One thread per connection, at most max_connections of them besides
        // those waiting for a call's answer; calls themselves run on the
        // task runners.
        std::shared_ptr<tcp::socket> connection;
        try {
            connection = std::make_shared<tcp::socket>(std::move(socket));
            start_thread([&host, &slots, connection] {
                Slot slot(slots);
                try {
                    serve_connection(host, slot, std::move(*connection));
                } catch (const std::exception&) {
                    // Not even the refusal could be sent; the connection just closes.
                }
            }).detach();
        } catch (const std::exception& e) {
            // Answered here rather than dropped, which the caller would meet as a reset.
            try {
                answer_and_close(connection ? *connection : socket, unavailable(e));
            } catch (const std::exception&) {
                // Not even that could be sent.
            }
            slots.release();
        }
    }
}

}  // namespace qdb
