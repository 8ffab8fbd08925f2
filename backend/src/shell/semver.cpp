/*
 * Parses and orders semantic versions. Parsing cuts the text from the right, first the build, then
 * the pre-release, and needs exactly three numbers in what remains; one bad part refuses the whole
 * text. Comparing relies on those checks for numeric identifiers, so its arguments should come
 * from the parser.
 */
#include "shell/semver.hpp"

#include <charconv>

namespace qdb::shell {
namespace {

bool is_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Refuses leading zeros and values beyond 64 bits: "0" gives 0, while "07" and
// "18446744073709551616" give nothing.
std::optional<std::uint64_t> number(std::string_view text) {
    if (!is_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool valid_identifier(std::string_view text) {
    return !text.empty() &&
           text.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
               std::string_view::npos;
}

// Empty parts are kept so that callers can refuse them: "1..2" gives "1", "" and "2", and empty
// text gives one empty part.
std::vector<std::string> split_dots(std::string_view text) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto dot = text.find('.', start);
        // Without a further dot the length is far too large, and substr cuts it to the end of the
        // text.
        parts.emplace_back(text.substr(start, dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

}  // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
    SemVer version;
    // The build goes first because it may contain dashes: "1.0.0+a-b" has no pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        version.build = std::string(text.substr(plus + 1));
        for (const auto& part : split_dots(version.build))
            if (!valid_identifier(part)) return std::nullopt;
        text = text.substr(0, plus);
    }
    // Only the first dash separates; "1.0.0-x-y" has the single identifier "x-y".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        version.pre = split_dots(text.substr(dash + 1));
        for (const auto& part : version.pre) {
            if (!valid_identifier(part)) return std::nullopt;
            if (is_digits(part) && !number(part)) return std::nullopt;  // no leading zeros
        }
        text = text.substr(0, dash);
    }
    const auto core = split_dots(text);
    if (core.size() != 3) return std::nullopt;
    const auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    version.major = *major, version.minor = *minor, version.patch = *patch;
    return version;
}

int compare(const SemVer& a, const SemVer& b) {
    for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}})
        if (x != y) return x < y ? -1 : 1;
    // A pre-release ranks below its release.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    // Numeric identifiers compare by value, so alpha.2 ranks below alpha.10, although as text "10"
    // would come first.
    for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const bool x_num = is_digits(a.pre[i]), y_num = is_digits(b.pre[i]);
        if (x_num && y_num) {
            // Dereferenced unchecked: the parser has already refused digits that number cannot
            // read.
            const auto x = *number(a.pre[i]), y = *number(b.pre[i]);
            if (x != y) return x < y ? -1 : 1;
        } else if (x_num != y_num) {
            return x_num ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
        } else if (a.pre[i] != b.pre[i]) {
            return a.pre[i] < b.pre[i] ? -1 : 1;
        }
    }
    // With all shared identifiers equal the longer list ranks higher: alpha is below alpha.1.
    if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
    return 0;
}

}  // namespace qdb::shell
