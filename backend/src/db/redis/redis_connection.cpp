// TCP and TLS under the protocol codec: Boost.Asio with OpenSSL, each wait
// bounded while the connection is being set up.
#include "db/redis/redis_connection.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <sys/socket.h>

#include <algorithm>

#include "db/driver.hpp"
#include "db/redis/redis_lookup.hpp"
#include "db/redis/resp_codec.hpp"

namespace qdb {

namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// One client context for every TLS connection, made again only when the
// trust settings of the environment change: loading the system's roots
// costs more than a handshake.
std::shared_ptr<ssl::context> client_tls_context() {
    static std::mutex mutex;
    static std::shared_ptr<ssl::context> cached;
    static std::string cached_for;
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    std::string key = std::string(file ? file : "") + '\n' + (dir ? dir : "");
    std::lock_guard lock(mutex);
    if (cached && key == cached_for) return cached;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    context->set_default_verify_paths(ec);  // the system's roots, or SSL_CERT_FILE / SSL_CERT_DIR
    context->set_verify_mode(ssl::verify_peer, ec);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    cached = context;
    cached_for = std::move(key);
    return cached;
}

std::string bound_text(std::chrono::milliseconds bound) {
    if (bound.count() % 1000 == 0) return std::to_string(bound.count() / 1000) + " s";
    return std::to_string(bound.count()) + " ms";
}

}  // namespace

void RedisInterrupt::interrupt() {
    std::lock_guard lock(m_mutex);
    m_interrupted = true;
    // A shut-down socket ends the owner's pending wait at once; the owner closes it.
    for (const int fd : m_fds) ::shutdown(fd, SHUT_RDWR);
}

bool RedisInterrupt::interrupted() const {
    std::lock_guard lock(m_mutex);
    return m_interrupted;
}

void RedisInterrupt::add(int fd) {
    std::lock_guard lock(m_mutex);
    if (m_interrupted) throw RedisDisconnected(kDisconnectedText);
    m_fds.push_back(fd);
}

void RedisInterrupt::remove(int fd) noexcept {
    std::lock_guard lock(m_mutex);
    std::erase(m_fds, fd);
}

struct RedisConnection::Impl {
    ~Impl() { unregister(); }

    asio::io_context io;
    tcp::socket socket{io};
    std::shared_ptr<ssl::context> tls_context;
    std::optional<ssl::stream<tcp::socket&>> tls;
    RespParser parser;
    std::string out;
    std::array<char, 64 * 1024> in{};
    std::optional<Clock::time_point> deadline;
    std::chrono::milliseconds bound{0};
    bool setting_up = true;
    std::optional<std::chrono::milliseconds> answer_bound;
    std::shared_ptr<RedisInterrupt> interrupt;
    int registered = -1;  // the descriptor `interrupt` knows
    bool one_reply_per_command = true;
    struct Due {
        RedisAnswer answer;
        std::string command;  // its name, for the message
    };
    std::vector<Due> queued;  // of the commands in `out`
    std::deque<Due> due;      // replies due for the commands sent, in order
    // The error reply the set-up's probe was answered with, until another
    // reply comes: a server that refuses the client says so and hangs up.
    std::optional<std::string> refusal;

    // The reply due for a command just queued; its name, cut short, is for the message.
    void expect(RedisAnswer answer, std::string_view name) {
        queued.push_back({answer, answer == RedisAnswer::Anything ? std::string() : std::string(name.substr(0, 32))});
    }

    void unregister() noexcept {
        if (registered < 0) return;
        interrupt->remove(registered);
        registered = -1;
    }

    // The set-up runs against one deadline; afterwards each wait gets the answer bound, if any.
    void arm() {
        if (!setting_up && answer_bound) deadline = Clock::now() + *answer_bound;
    }

    // Runs the operation just started until it has finished; past the
    // deadline the socket is closed so that it ends, and the wait fails.
    void wait(const bool& done) {
        io.restart();
        if (!deadline) {
            io.run();
            return;
        }
        io.run_until(*deadline);
        if (done) return;
        unregister();
        error_code ignored;
        socket.close(ignored);
        io.restart();
        io.run();
        if (setting_up) throw RedisClientError("No answer within " + bound_text(bound));
        throw RedisNoAnswer(no_answer_text(*answer_bound));
    }

    // A failure after disconnect shut the socket down is the disconnect's;
    // one after the server said why it ends the connection is the server's.
    [[noreturn]] void fail(const error_code& ec) {
        if (interrupt && interrupt->interrupted()) throw RedisDisconnected(kDisconnectedText);
        if (const std::optional<std::string> said = refusal_heard()) {
            if (setting_up) throw RedisSetupRefused(*said);
            throw RedisClientError(*said);
        }
        // The set-up's probe was refused and the line failed before any other
        // reply: the server turned the connection away (a client limit),
        // whether or not the set-up had more to send.
        if (refusal) throw RedisSetupRefused(*refusal);
        throw RedisClientError(error_text(ec));
    }

    // An error reply the server sent before the line failed, read now if it
    // is still waiting (a write that fails may come before its reply is read).
    std::optional<std::string> refusal_heard() {
        if (!tls && socket.is_open()) {
            error_code ec;
            socket.non_blocking(true, ec);
            for (int reads = 0; reads < 16 && !ec; ++reads) {
                const std::size_t count = socket.read_some(asio::buffer(in), ec);
                if (count > 0) parser.feed(std::string_view(in.data(), count));
            }
        }
        try {
            while (auto reply = parser.next())
                if (reply->is(RedisReply::Kind::ServerError)) return std::string(reply->text());
        } catch (const RedisClientError&) {
            // What could not be read says nothing.
        }
        return std::nullopt;
    }

    std::string error_text(const error_code& ec) {
        if (ec == asio::error::eof || ec == ssl::error::stream_truncated)
            return "Connection closed by the server";
        if (ec.category() == asio::error::get_ssl_category()) {
            const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()));
            std::string text = std::string("TLS error: ") + (reason ? reason : ec.message().c_str());
            const long verify = tls ? SSL_get_verify_result(tls->native_handle()) : X509_V_OK;
            if (verify != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
            return text;
        }
        return ec.message();
    }

    void connect(const std::string& host, std::uint16_t port) {
        // The look-up counts against the set-up's deadline, and disconnect ends it too.
        std::vector<tcp::endpoint> endpoints;
        error_code result = redis::look_up(host, port, *deadline, [this] { return interrupt && interrupt->interrupted(); },
                                           endpoints);
        if (result == asio::error::operation_aborted) throw RedisDisconnected(kDisconnectedText);
        if (result == asio::error::timed_out || (!result && Clock::now() >= *deadline))
            throw RedisClientError("No answer within " + bound_text(bound));
        if (result) throw RedisClientError(error_text(result));
        bool done = false;
        asio::async_connect(socket, endpoints, [&](const error_code& ec, const tcp::endpoint&) {
            result = ec;
            done = true;
        });
        wait(done);
        if (result) throw RedisClientError(error_text(result));
        if (interrupt) {
            interrupt->add(socket.native_handle());
            registered = socket.native_handle();
        }
        socket.set_option(tcp::no_delay(true), result);
    }

    void handshake(const std::string& host) {
        tls_context = client_tls_context();
        tls.emplace(socket, *tls_context);
        SSL* handle = tls->native_handle();
        X509_VERIFY_PARAM* param = SSL_get0_param(handle);
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        error_code not_ip;
        asio::ip::make_address(host, not_ip);
        if (not_ip) {
            SSL_set_tlsext_host_name(handle, host.c_str());
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
        }
        error_code result;
        bool done = false;
        tls->async_handshake(ssl::stream_base::client, [&](const error_code& ec) {
            result = ec;
            done = true;
        });
        wait(done);
        if (result) fail(result);
    }

    // Bytes the server sent beyond the replies due: what it answers from
    // here could be any command's, so nothing more is read.
    void require_nothing_more() {
        if (setting_up || !one_reply_per_command) return;
        error_code ec;
        const bool more = parser.pending() > 0 || (tls ? SSL_pending(tls->native_handle()) > 0
                                                       : socket.available(ec) > 0);
        if (more) out_of_step("Protocol error: the server sent bytes past the replies to the commands it was sent");
    }

    [[noreturn]] void out_of_step(const std::string& text) {
        unregister();
        error_code ignored;
        socket.close(ignored);
        throw RedisOutOfStep(text);
    }

    void flush() {
        if (out.empty()) return;
        if (due.empty()) require_nothing_more();
        for (Due& command : queued) due.push_back(std::move(command));
        queued.clear();
        error_code result;
        bool done = false;
        auto finished = [&](const error_code& ec, std::size_t) {
            result = ec;
            done = true;
        };
        if (tls)
            asio::async_write(*tls, asio::buffer(out), finished);
        else
            asio::async_write(socket, asio::buffer(out), finished);
        arm();
        wait(done);
        out.clear();
        if (result) fail(result);
    }

    RedisReply read() {
        flush();
        for (;;) {
            if (auto reply = parser.next()) {
                refusal.reset();
                if (due.empty()) return std::move(*reply);
                const Due answered = std::move(due.front());
                due.pop_front();
                if (!setting_up && one_reply_per_command && !redis_answers(answered.answer, *reply))
                    out_of_step(redis_wrong_answer_text(answered.command, *reply));
                if (due.empty()) require_nothing_more();
                return std::move(*reply);
            }
            error_code result;
            std::size_t count = 0;
            bool done = false;
            auto finished = [&](const error_code& ec, std::size_t n) {
                result = ec;
                count = n;
                done = true;
            };
            if (tls)
                tls->async_read_some(asio::buffer(in), finished);
            else
                socket.async_read_some(asio::buffer(in), finished);
            arm();
            wait(done);
            if (count > 0) parser.feed(std::string_view(in.data(), count));
            if (result && count == 0) fail(result);
        }
    }

    // A failed AUTH or SELECT ends the set-up with the server's own text.
    void expect_ok() {
        RedisReply reply = read();
        if (reply.is(RedisReply::Kind::ServerError)) throw RedisSetupRefused(std::string(reply.text()));
    }
};

RedisConnection::RedisConnection(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
RedisConnection::RedisConnection(RedisConnection&&) noexcept = default;
RedisConnection& RedisConnection::operator=(RedisConnection&&) noexcept = default;
RedisConnection::~RedisConnection() = default;

RedisConnection RedisConnection::open(const RedisAddress& address, std::chrono::milliseconds bound,
                                      std::shared_ptr<RedisInterrupt> interrupt) {
    auto impl = std::make_unique<Impl>();
    impl->interrupt = std::move(interrupt);
    impl->bound = bound;
    impl->deadline = Clock::now() + bound;
    impl->connect(address.host, address.port);
    RedisConnection connection(std::move(impl));
    Impl& c = *connection.m_impl;
    const std::string db = std::to_string(address.db);
    const std::array<std::string, 2> select{"SELECT", db};
    const bool selects = address.db != 0;
    if (address.tls) {
        c.handshake(address.host);
    } else {
        // Nothing secret goes out before the server has answered in plain
        // RESP: a port that wants TLS answers an alert or drops the line.
        const std::array<std::string, 1> ping{"PING"};
        connection.queue(ping, RedisAnswer::Anything);
        if (selects && !address.password) connection.queue(select, RedisAnswer::Ok);
        const RedisReply probe = c.read();  // any reply, NOAUTH included, is a plain server's
        if (probe.is(RedisReply::Kind::ServerError)) c.refusal = std::string(probe.text());
        if (selects && !address.password) c.expect_ok();
    }
    if (address.password) {
        std::vector<std::string> auth{"AUTH"};
        if (!address.username.empty()) auth.push_back(address.username);
        auth.push_back(*address.password);
        connection.queue(auth, RedisAnswer::Ok);
        if (selects) connection.queue(select, RedisAnswer::Ok);
        c.expect_ok();
        if (selects) c.expect_ok();
    } else if (address.tls && selects) {
        connection.queue(select, RedisAnswer::Ok);
        c.expect_ok();
    }
    c.deadline.reset();
    c.setting_up = false;
    return connection;
}

void RedisConnection::set_answer_bound(std::optional<std::chrono::milliseconds> bound) {
    m_impl->answer_bound = bound;
    m_impl->deadline.reset();
}

void RedisConnection::set_reply_bound(std::size_t bytes) { m_impl->parser.set_max_bytes(bytes); }

void RedisConnection::set_one_reply_per_command(bool exact) { m_impl->one_reply_per_command = exact; }

void RedisConnection::queue(std::span<const std::string> args, RedisAnswer answer) {
    encode_resp_command(m_impl->out, args);
    m_impl->expect(answer, args.empty() ? std::string_view() : std::string_view(args.front()));
}
void RedisConnection::queue(std::span<const std::string_view> args, RedisAnswer answer) {
    encode_resp_command(m_impl->out, args);
    m_impl->expect(answer, args.empty() ? std::string_view() : args.front());
}

void RedisConnection::send() { m_impl->flush(); }

RedisReply RedisConnection::read() { return m_impl->read(); }

}  // namespace qdb
