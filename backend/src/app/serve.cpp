#include "app/serve.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <iostream>
#include <thread>

#include "app/bridge.hpp"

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

struct Host {
    Bridge& bridge;
    const ServeOptions& options;
    std::string token;
    std::string host_header;  // "127.0.0.1:PORT"
};

bool same_secret(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

http::response<http::string_body> make_response(unsigned status, std::string content_type,
                                                std::string body, bool keep_alive) {
    http::response<http::string_body> res{static_cast<http::status>(status), 11};
    res.set(http::field::content_type, content_type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    res.keep_alive(keep_alive);
    res.body() = std::move(body);
    res.prepare_payload();
    return res;
}

http::response<http::string_body> call_bridge(Host& host, std::string command, std::string body,
                                              bool keep_alive) {
    auto answer = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = answer->get_future();
    host.bridge.call_body(std::move(command), CallOrigin{}, std::move(body), [answer](bool ok, ReplyValue value) {
        answer->set_value({ok, std::move(value).into_text()});
    });
    auto [ok, text] = future.get();
    return make_response(ok ? 200 : 400, "application/json", std::move(text), keep_alive);
}

http::response<http::string_body> handle(Host& host, http::request<http::string_body>& req) {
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
        return call_bridge(host, std::move(*command), std::move(req.body()), keep_alive);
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

void serve_connection(Host& host, tcp::socket socket) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    while (true) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(kBodyLimit);
        http::read(socket, buffer, parser, ec);
        if (ec) break;
        auto req = parser.release();
        auto res = handle(host, req);
        if (req.method() == http::verb::head) res.body().clear();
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

    while (true) {
        beast::error_code ec;
        tcp::socket socket(io);
        acceptor.accept(socket, ec);
        if (ec) continue;
        // One thread per browser connection; calls themselves run on the task runner.
        std::thread([&host, s = std::move(socket)]() mutable { serve_connection(host, std::move(s)); })
            .detach();
    }
}

}  // namespace qdb
