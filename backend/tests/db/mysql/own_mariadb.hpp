#pragma once

// A MariaDB server of a test's own (own_mariadb.sh), for server-wide
// settings that would touch other tests.

#include <array>
#include <cstdio>
#include <optional>
#include <string>

namespace qdb::test {

inline std::string shell_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline std::string sql_quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
}

// What the script printed, or nothing when it failed.
inline std::optional<std::string> own_server(const std::string& args) {
    const std::string command = std::string(QDB_OWN_MARIADB) + " " + args;
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return std::nullopt;
    std::string text;
    std::array<char, 256> buffer{};
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), out)) text += buffer.data();
    if (::pclose(out) != 0) return std::nullopt;
    return text;
}

}  // namespace qdb::test
