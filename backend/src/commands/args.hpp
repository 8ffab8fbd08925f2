#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/dispatcher.hpp"
#include "db/json.hpp"
#include "db/records.hpp"

namespace qdb {

// The bridge's refusal of an argument: "invalid args `k` for command `c`: ...".
// Not a DbError; it is answered before any handler runs.
class ArgRefusal : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads one call's arguments by key, with the reader of each kind.
class Args {
public:
    Args(std::string_view command, const CallArgs& args);

    std::string text(std::string_view key) const;
    std::optional<std::string> optional_text(std::string_view key) const;
    std::uint32_t u32(std::string_view key) const;
    bool boolean(std::string_view key) const;
    Json value(std::string_view key) const;
    ConnectionConfig config(std::string_view key) const;
    std::vector<FilterCondition> filters(std::string_view key) const;

private:
    // The member, or null when absent; throws for a bytes payload.
    const Json* member(std::string_view key) const;
    [[noreturn]] void refuse(std::string_view key, const std::string& reason) const;

    std::string m_command;
    const CallArgs& m_args;
};

}  // namespace qdb
