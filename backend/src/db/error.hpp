#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace qdb {

// The one error of every back-end operation. Drivers throw it; the command
// boundary catches it and answers its display text.
class DbError : public std::exception {
public:
    enum class Kind { Database, ConnectionNotFound, InvalidInput, Serialization };

    DbError(Kind kind, std::string message);

    static DbError database(std::string message) { return {Kind::Database, std::move(message)}; }
    static DbError not_found(std::string id) { return {Kind::ConnectionNotFound, std::move(id)}; }
    static DbError invalid_input(std::string message) { return {Kind::InvalidInput, std::move(message)}; }
    static DbError serialization(std::string message) { return {Kind::Serialization, std::move(message)}; }

    Kind kind() const noexcept { return m_kind; }
    const std::string& message() const noexcept { return m_message; }
    // "Database error: ..." and the like; what the front end receives.
    const std::string& display() const noexcept { return m_display; }
    const char* what() const noexcept override { return m_display.c_str(); }

private:
    Kind m_kind;
    std::string m_message;
    std::string m_display;
};

// get_table_ddl of a table that is not there, the same text for every driver.
inline std::string table_not_found_text(std::string_view table) {
    return "Table '" + std::string(table) + "' not found";
}

// The refusal of a row edit whose key reached no row: one text for every
// driver, so the grid shows the same words whatever the kind.
inline constexpr const char* kNoRowMatched = "No row matched the supplied primary key";

// A query run that left a transaction open, which the session's reset then
// rolled back (an InvalidInput error): the same words for every driver.
inline constexpr const char* kTransactionLeftOpen =
    "The statement left a transaction open, and it was rolled back: each run here is its own transaction";

}  // namespace qdb
