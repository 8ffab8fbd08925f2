/*
 * Answers page requests from the compiled-in asset table. AssetServer::serve turns a request
 * target into a path, looks up a few candidates with find, decompresses the hit and works out its
 * content type. HTML pages also get the policy header, which the constructor prepares once with
 * the script hashes added. The server keeps no cache and changes nothing after construction.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace qdb::shell {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". "%2F" gives 2 * 16 + 15 = 47, a
// slash; "+" is left alone.
std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_value(text[i + 1]);
            const int low = hex_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out += static_cast<char>(high * 16 + low);
                i += 2;
                continue;
            }
        }
        out += text[i];  // a malformed escape stays as written
    }
    return out;
}

// The extension decides first, compared case-sensitively, as text formats have no signature to go
// by. Other files are recognised by their first bytes.
std::string content_type_for(std::string_view path, std::string_view content) {
    static constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
        {".html", "text/html"},        {".htm", "text/html"},
        {".css", "text/css"},          {".js", "text/javascript"},
        {".mjs", "text/javascript"},   {".json", "application/json"},
        {".map", "application/json"},  {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"}, {".txt", "text/plain"},
        {".ico", "image/x-icon"},      {".webmanifest", "application/manifest+json"},
    };
    for (const auto& [extension, type] : kByExtension)
        if (ends_with(path, extension)) return std::string(type);

    // The TrueType signature needs its explicit length, because it begins with a zero byte and
    // would otherwise be read as empty, matching any content.
    static constexpr std::pair<std::string_view, std::string_view> kByMagic[] = {
        {"\x89PNG\r\n\x1a\n", "image/png"},
        {std::string_view("\0\1\0\0", 4), "font/ttf"},
        {"OTTO", "font/otf"},
        {"wOFF", "font/woff"},
        {"wOF2", "font/woff2"},
        {"\xff\xd8\xff", "image/jpeg"},
        {"GIF8", "image/gif"},
    };
    for (const auto& [magic, type] : kByMagic)
        if (content.substr(0, magic.size()) == magic) return std::string(type);
    return "application/octet-stream";
}

// Splits the policy at "; " and rejoins it in the same order. With one hash, "script-src 'self'"
// becomes "script-src 'self' 'sha256-...'". A policy without script-src gets no hashes.
std::string add_script_hashes(std::string_view policy, std::span<const std::string_view> hashes) {
    std::string out;
    std::size_t start = 0;
    while (start <= policy.size()) {
        std::size_t end = policy.find("; ", start);
        if (end == std::string_view::npos) end = policy.size();
        std::string directive(policy.substr(start, end - start));
        // The name must end after its 10 characters, so "script-src-elem" is not taken for
        // "script-src".
        if (directive.rfind("script-src", 0) == 0 &&
            (directive.size() == 10 || directive[10] == ' ')) {
            for (const auto& hash : hashes) directive += " " + std::string(hash);
        }
        if (!out.empty()) out += "; ";
        out += directive;
        start = end + 2;
    }
    return out;
}

// `expected_size` only sets the first buffer size: if too small the buffer grows, if too large the
// result is cut to what was written.
std::string brotli_decompress(std::string_view stream, std::size_t expected_size) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!state) throw std::runtime_error("out of memory");
    std::string out(expected_size, '\0');
    std::size_t available_in = stream.size();
    auto next_in = reinterpret_cast<const std::uint8_t*>(stream.data());
    std::size_t written = 0;
    for (;;) {
        // The extra 64 lets an empty buffer grow too: 0, 64, 192. Resizing may move the text, so
        // the output pointer is worked out again on each turn.
        if (written == out.size()) out.resize(out.size() * 2 + 64);
        std::size_t available_out = out.size() - written;
        auto next_out = reinterpret_cast<std::uint8_t*>(out.data()) + written;
        const auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                          &available_out, &next_out, nullptr);
        written = out.size() - available_out;
        if (result == BROTLI_DECODER_RESULT_SUCCESS) break;
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
        // The decoder had the whole stream from the start, so a wish for more input means that the
        // end is missing.
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT)
            throw std::runtime_error("embedded asset is truncated");
        throw std::runtime_error(std::string("embedded asset is damaged: ") +
                                 BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
    out.resize(written);
    return out;
}

// The table is kept by reference and must outlive the server.
AssetServer::AssetServer(const AssetTable& table, std::string policy)
    : m_table(table), m_html_policy(add_script_hashes(policy, table.script_hashes)) {}

// A binary search, so it relies on the entries being sorted by path. lower_bound may stop at the
// next larger path, hence the second comparison.
const EmbeddedAsset* AssetServer::find(std::string_view key) const {
    const auto it = std::lower_bound(m_table.entries.begin(), m_table.entries.end(), key,
                                     [](const EmbeddedAsset& a, std::string_view k) { return a.path < k; });
    if (it == m_table.entries.end() || it->path != key) return nullptr;
    return &*it;
}

std::optional<AssetResponse> AssetServer::serve(std::string_view target) const {
    // The query and fragment never name a file.
    target = target.substr(0, target.find_first_of("?#"));
    // Lets "/docs/" and "/docs" find the same entry, and turns "/" into the empty path handled
    // below.
    if (!target.empty() && target.back() == '/') target.remove_suffix(1);
    // Decoded after the query is cut off, so an encoded "%3F" stays part of the name.
    std::string path = percent_decode(target);
    if (path.empty() || path == "/") path = "index.html";
    else if (path.front() == '/') path.erase(0, 1);

    const EmbeddedAsset* hit = nullptr;
    // "/docs" tries "/docs", "/docs.html", "/docs/index.html" and last "/index.html". An unknown
    // path therefore gets the index page, and nothing is returned only when the table lacks that
    // page too.
    for (const std::string& candidate : {path, path + ".html", path + "/index.html", std::string("index.html")}) {
        if ((hit = find("/" + candidate))) break;
    }
    if (!hit) return std::nullopt;

    AssetResponse response;
    response.path = std::string(hit->path);
    response.body = brotli_decompress(hit->brotli, hit->size);
    // Goes by the entry found, not the request: "/docs" answered by "/index.html" is sent as HTML
    // with the policy.
    response.content_type = content_type_for(hit->path, response.body);
    if (ends_with(hit->path, ".html"))
        response.headers.emplace_back("Content-Security-Policy", m_html_policy);
    return response;
}

}  // namespace qdb::shell
