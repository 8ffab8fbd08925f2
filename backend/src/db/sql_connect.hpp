#pragma once

// What the PostgreSQL and MySQL families read alike from a profile when they
// connect.

#include <optional>
#include <string>

namespace qdb {

// TLS modes, named by libpq's words; each driver maps them onto its client.
enum class SslMode { Disable, Allow, Prefer, Require, VerifyCa, VerifyFull };

// The profile's `sslMode` in either family's spelling ("required" and
// "require", "verify_identity" and "verify-full"), in any case, trimmed,
// "_" and "-" alike. Absent or empty is Prefer. Any other text throws
// DbError (InvalidInput): a mode the user asked for is never weakened.
SslMode ssl_mode_from(const std::optional<std::string>& text);

}  // namespace qdb
