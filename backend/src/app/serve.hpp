#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qdb {

class Bridge;

struct StaticResponse {
    unsigned status = 200;
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Answers GET requests (the page and its assets); target is path and query.
using AssetHandler = std::function<std::optional<StaticResponse>(std::string_view target)>;

struct ServeOptions {
    std::uint16_t port = 0;  // 0 picks a free port
    AssetHandler assets;
    // GET /events (token header): waits a while for the shell's channel
    // messages and answers them as JSON text (an array, possibly empty).
    std::function<std::string()> events;
    // Against callers that hold connections open: the time each of a request's
    // head and body may take to arrive (an idle connection is closed after it
    // too), and the connections served at once, besides those waiting for a
    // call's answer; further ones wait to be accepted. Tests shorten them.
    std::chrono::milliseconds receive_timeout{10'000};
    std::size_t max_connections = 256;
};

// The loopback host: binds 127.0.0.1 only, prints
// "http://127.0.0.1:PORT/?token=TOKEN" as its first line and serves until the
// process ends. POST /ipc/<command> with the token header reaches the bridge.
int run_serve(Bridge& bridge, const ServeOptions& options);

// Exposed for tests.
std::string make_token();
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace qdb
