#pragma once

// What the PostgreSQL and MySQL families read alike from a profile when they
// connect.

#include <optional>
#include <string>

#include "db/records.hpp"

namespace qdb {

// TLS modes, named by libpq's words; each driver maps them onto its client.
enum class SslMode { Disable, Allow, Prefer, Require, VerifyCa, VerifyFull };

// The profile's `sslMode` in either family's spelling ("required" and
// "require", "verify_identity" and "verify-full"), in any case, trimmed,
// "_" and "-" alike. Absent or empty is Prefer. Any other text throws
// DbError (InvalidInput): a mode the user asked for is never weakened.
SslMode ssl_mode_from(const std::optional<std::string>& text);

// Throws DbError (Database) naming an empty host or user name, before any
// connection: both client libraries would put the local server or the
// operating system's login name in its place. A setting holding a NUL byte,
// which the libraries would cut short, is refused (InvalidInput).
void require_host_and_user(const ConnectionConfig& config);

}  // namespace qdb
