// Name look-ups through glibc's asynchronous getaddrinfo_a: the blocking
// getaddrinfo cannot be cut short, and a resolver that never answers would
// hold the connect past its bound.
#include "db/redis/redis_lookup.hpp"

#include <netdb.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <memory>
#include <mutex>

namespace qdb::redis {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kSlice{100};

// One request handed to the resolver; what it reads and writes stays put
// until it is done.
struct Lookup {
    std::string name, service;
    addrinfo hints{};
    gaicb request{};

    Lookup() = default;
    Lookup(const Lookup&) = delete;
    Lookup& operator=(const Lookup&) = delete;
    ~Lookup() {
        if (request.ar_result) freeaddrinfo(request.ar_result);
    }
};

// Requests whose caller stopped waiting while the resolver still works on
// them, freed by a later look-up once it is done with them.
class Abandoned {
public:
    void keep(std::unique_ptr<Lookup> lookup) {
        const std::lock_guard lock(m_mutex);
        sweep_locked();
        m_lookups.push_back(std::move(lookup));
    }
    void sweep() {
        const std::lock_guard lock(m_mutex);
        sweep_locked();
    }

private:
    void sweep_locked() {
        std::erase_if(m_lookups, [](const auto& l) { return gai_error(&l->request) != EAI_INPROGRESS; });
    }
    std::mutex m_mutex;
    std::vector<std::unique_ptr<Lookup>> m_lookups;
};

// Never destroyed: the resolver's threads may still write into a request
// when the process ends.
Abandoned& abandoned() {
    static Abandoned* const kept = new Abandoned;
    return *kept;
}

// The resolver's outcome in Boost.Asio's words, as its own resolver gives them.
error_code translate(int rc) {
    switch (rc) {
        case 0: return {};
        case EAI_AGAIN: return asio::error::host_not_found_try_again;
        case EAI_BADFLAGS: return asio::error::invalid_argument;
        case EAI_FAMILY: return asio::error::address_family_not_supported;
        case EAI_MEMORY: return asio::error::no_memory;
        case EAI_NONAME:
        case EAI_ADDRFAMILY:
        case EAI_NODATA: return asio::error::host_not_found;
        case EAI_SERVICE: return asio::error::service_not_found;
        case EAI_SOCKTYPE: return asio::error::socket_type_not_supported;
        default: return asio::error::no_recovery;
    }
}

// Stops waiting: the request is withdrawn, or kept until the resolver is done with it.
error_code give_up(std::unique_ptr<Lookup> lookup, error_code why) {
    if (gai_cancel(&lookup->request) == EAI_NOTCANCELED) abandoned().keep(std::move(lookup));
    return why;
}

}  // namespace

error_code look_up(const std::string& host, std::uint16_t port, Clock::time_point deadline,
                   const std::function<bool()>& stopped, std::vector<asio::ip::tcp::endpoint>& endpoints) {
    endpoints.clear();
    // A literal address needs no resolver.
    error_code not_literal;
    const asio::ip::address literal = asio::ip::make_address(host, not_literal);
    if (!not_literal) {
        endpoints.emplace_back(literal, port);
        return {};
    }
    abandoned().sweep();
    auto lookup = std::make_unique<Lookup>();
    lookup->name = host;
    lookup->service = std::to_string(port);
    // What Boost.Asio's resolver asked for; the port is digits.
    lookup->hints.ai_family = AF_UNSPEC;
    lookup->hints.ai_socktype = SOCK_STREAM;
    lookup->hints.ai_protocol = IPPROTO_TCP;
    lookup->hints.ai_flags = AI_NUMERICSERV;
    lookup->request.ar_name = lookup->name.c_str();
    lookup->request.ar_service = lookup->service.c_str();
    lookup->request.ar_request = &lookup->hints;
    gaicb* list[] = {&lookup->request};
    if (const int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) return translate(rc);
    for (;;) {
        const int rc = gai_error(&lookup->request);
        if (rc != EAI_INPROGRESS) {
            if (rc != 0) return translate(rc);
            break;
        }
        if (stopped && stopped()) return give_up(std::move(lookup), asio::error::operation_aborted);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return give_up(std::move(lookup), asio::error::timed_out);
        const auto wait = std::min(left, kSlice);
        const timespec span{static_cast<time_t>(wait.count() / 1000), static_cast<long>(wait.count() % 1000) * 1'000'000};
        gai_suspend(list, 1, &span);  // a time-out or a signal: looked at again above
    }
    for (const addrinfo* ai = lookup->request.ar_result; ai; ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) || !ai->ai_addr) continue;
        asio::ip::tcp::endpoint endpoint;
        if (ai->ai_addrlen > endpoint.capacity()) continue;
        std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
        endpoint.resize(ai->ai_addrlen);
        endpoints.push_back(endpoint);
    }
    if (endpoints.empty()) return asio::error::host_not_found;
    return {};
}

}  // namespace qdb::redis
