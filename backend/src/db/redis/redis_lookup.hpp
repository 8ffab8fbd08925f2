#pragma once
// The look-up of a Redis host's name, bounded like the rest of the set-up.

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qdb::redis {

// The addresses of `host` (a name or a literal address) with `port`. The
// system's resolver runs on its own threads while the caller waits until
// `deadline`, asking `stopped` every 100 ms: the answer is
// asio::error::timed_out at the deadline, operation_aborted once `stopped`
// says so, and otherwise the resolver's own outcome. A look-up left running
// is freed once the resolver is done with it.
boost::system::error_code look_up(const std::string& host, std::uint16_t port,
                                  std::chrono::steady_clock::time_point deadline,
                                  const std::function<bool()>& stopped,
                                  std::vector<boost::asio::ip::tcp::endpoint>& endpoints);

}  // namespace qdb::redis
