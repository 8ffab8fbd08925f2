#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qdb::shell {

// One file of the front end's build output, stored as a Brotli stream.
struct EmbeddedAsset {
    std::string_view path;     // "/index.html", always with a leading "/"
    std::string_view brotli;
    std::size_t size;          // decompressed size
};

// The compiled-in table (generated at build time by embed_assets). Entries are
// sorted by path; script_hashes holds "'sha256-...'" for every script file.
struct AssetTable {
    std::span<const EmbeddedAsset> entries;
    std::span<const std::string_view> script_hashes;
};

// The program's own table (the front end's dist/, or a fallback page).
const AssetTable& embedded_assets();

struct AssetResponse {
    std::string path;          // the entry served, after the fallbacks
    std::string content_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// Serves one request target ("/assets/x.js?v=1", "/", "settings") from the
// table: percent-decoding, the ".html", "/index.html" and index fallbacks, a
// fresh decompression every time, and the policy header on HTML pages.
class AssetServer {
public:
    AssetServer(const AssetTable& table, std::string policy);

    std::optional<AssetResponse> serve(std::string_view target) const;

    const EmbeddedAsset* find(std::string_view key) const;
    // The policy with every script hash added to script-src.
    const std::string& html_policy() const { return m_html_policy; }

private:
    const AssetTable& m_table;
    std::string m_html_policy;
};

// Exposed for tests.
std::string percent_decode(std::string_view text);
std::string content_type_for(std::string_view path, std::string_view content);
std::string add_script_hashes(std::string_view policy, std::span<const std::string_view> hashes);
// Throws std::runtime_error when the stream is damaged or does not end.
std::string brotli_decompress(std::string_view stream, std::size_t expected_size);

}  // namespace qdb::shell
