#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qdb::shell {

// A semantic version (major.minor.patch, optional pre-release and build).
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;  // dot-separated identifiers
    std::string build;             // ignored by comparisons
};

// Nothing when the text is not a semantic version (a leading "v" is accepted).
std::optional<SemVer> parse_semver(std::string_view text);
// Precedence: <0, 0 or >0; build metadata does not count.
int compare(const SemVer& a, const SemVer& b);

}  // namespace qdb::shell
