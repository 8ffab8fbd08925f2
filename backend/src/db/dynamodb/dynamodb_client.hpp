#pragma once
// Internal to the DynamoDB driver: one client of DynamoDB's JSON protocol
// over libcurl, every request signed with SigV4. Safe for concurrent use;
// connections are kept in a pool of easy handles, one handle a request.

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/driver.hpp"
#include "db/dynamodb/sigv4.hpp"
#include "db/json.hpp"

namespace qdb::dynamodb {

// The ways a request fails; only their fixed texts reach the user.
// Disconnected: ended by the client's interrupt().
enum class RequestFailure { Construct, Timeout, Dispatch, Response, Service, Disconnected };

const char* failure_text(RequestFailure failure);

class RequestError : public std::exception {
public:
    explicit RequestError(RequestFailure failure, std::string service_code = {})
        : m_failure(failure), m_service_code(std::move(service_code)) {}
    RequestFailure failure() const noexcept { return m_failure; }
    // The service's error type without its namespace ("ConditionalCheckFailedException").
    const std::string& service_code() const noexcept { return m_service_code; }
    const char* what() const noexcept override { return failure_text(m_failure); }

private:
    RequestFailure m_failure;
    std::string m_service_code;
};

struct ClientTimeouts {
    std::chrono::milliseconds connect{10'000};
    // A statement (ExecuteStatement): no byte for this long while it is under way.
    std::chrono::milliseconds stall{60'000};
    // Every other request, whose answer is one page at most: slower than
    // kLowSpeedLimit for this long, silence included.
    std::chrono::milliseconds answer = answer_bound();
};

// Bytes a second; a page of 1 MB at this speed would take a quarter of an hour.
inline constexpr long kLowSpeedLimit = 1024;

struct ClientConfig {
    std::string region;
    sigv4::Credentials credentials;
    std::optional<std::string> endpoint;  // none: the region's own HTTPS endpoint
    ClientTimeouts timeouts;
};

class Client {
public:
    explicit Client(ClientConfig config);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // One request ("ListTables", "Scan", ...) and its answer, a JSON object.
    Json call(std::string_view operation, const Json& body) const;

    // Ends the requests under way (within about a second, when libcurl next
    // reports progress) and refuses later ones: RequestFailure::Disconnected.
    void interrupt() const;

    const std::string& region() const { return m_config.region; }
    const std::string& url() const { return m_url; }
    const std::optional<std::string>& session_token() const { return m_config.credentials.session_token; }

private:
    struct Handles;

    ClientConfig m_config;
    std::string m_url;
    std::string m_host;  // the Host header: host[:port] as the URL gives it
    std::string m_path;
    bool m_url_ok = false;
    std::unique_ptr<Handles> m_handles;
};

}  // namespace qdb::dynamodb
