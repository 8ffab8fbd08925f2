/*
 * Joins a prefix chosen by the kind to the message once, at construction.
 */
#include "db/error.hpp"

namespace qdb {

namespace {
const char* prefix(DbError::Kind kind) {
    switch (kind) {
        case DbError::Kind::Database: return "Database error: ";
        case DbError::Kind::ConnectionNotFound: return "Connection not found: ";
        case DbError::Kind::InvalidInput: return "Invalid input: ";
        case DbError::Kind::Serialization: return "Serialization error: ";
    }
    return "";
}
}  // namespace

// The display text reads m_message because message is already moved from; m_message must stay
// declared before m_display.
DbError::DbError(Kind kind, std::string message)
    : m_kind(kind), m_message(std::move(message)), m_display(prefix(kind) + m_message) {}

}  // namespace qdb
