#pragma once
// Internal to the SQL Server driver: why a log-in failed under TLS.
// FreeTDS reports every failed PRELOGIN or TLS handshake as one "connection
// failed"; a handshake of our own with the same settings finds the cause.

#include <chrono>
#include <optional>
#include <string>

#include "db/sqlserver/sqlserver_config.hpp"

namespace qdb::mssql {

// The cause as the client's error text ("Error forming TLS connection:
// certificate verify failed (self-signed certificate)"), or none when the
// PRELOGIN and the handshake succeed, the server cannot be reached, or the
// probe, connect included, takes longer than `bound` in all.
std::optional<std::string> tls_failure_cause(const TdsClientConfig& config, const std::string& host,
                                             std::chrono::milliseconds bound);

}  // namespace qdb::mssql
