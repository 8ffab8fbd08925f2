/*
 * Asset lookup and the compressed asset table are checked here against the files of a fixture
 * directory. The lookup tests build a server from that table and the configured security policy,
 * send it request targets, and examine the path, content type and headers of the answer. The table
 * tests skip the server: they decompress the entries and compare them with the files on disk, and
 * recompute a script hash from its source. Table and directory must therefore match, and a changed
 * fixture file needs a rebuilt table.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shell/app_config.hpp"
#include "shell/assets.hpp"

namespace qdb::shell {
// The declaration stands in the named namespace on purpose. Inside the anonymous one it would
// declare a different function, local to this source, and would not link to the real table.
const AssetTable& fixture_assets();
}

namespace {

using qdb::shell::AssetServer;

// Names are compared exactly, case included, and the first match wins. A missing header gives an
// empty string, so callers cannot tell it from a header with an empty value.
std::string header(const qdb::shell::AssetResponse& response, const std::string& name) {
    for (const auto& [key, value] : response.headers)
        if (key == name) return value;
    return {};
}

AssetServer server() { return AssetServer(qdb::shell::fixture_assets(), std::string(qdb::shell::kContentSecurityPolicy)); }

TEST(AssetLookup, TargetsAndFallbacks) {
    const struct {
        const char* target;
        const char* served;
    } cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/assets/style.css", "/assets/style.css"},
        {"/assets/style.css/", "/assets/style.css"},          // trailing slash dropped
        {"/assets/style.css?v=3#top", "/assets/style.css"},   // query and fragment ignored
        {"/assets/worker%20one.js", "/assets/worker one.js"},  // percent-decoded
        {"/assets/%73tyle.css", "/assets/style.css"},
        {"/about", "/about.html"},                             // ".html" appended
        {"/docs", "/docs/index.html"},                         // "/index.html" appended
        {"/docs/", "/docs/index.html"},
        {"/nowhere/at/all", "/index.html"},                    // unknown: the index page
        {"/assets/%zz.js", "/index.html"},                     // malformed escape kept, not found
        {"/../index.html", "/index.html"},
    };
    // An unknown target is still answered, with the index page, so a response alone proves
    // nothing. The served path is what tells a found asset from the fallback.
    const auto assets = server();
    for (const auto& c : cases) {
        const auto response = assets.serve(c.target);
        ASSERT_TRUE(response) << c.target;
        EXPECT_EQ(response->path, c.served) << c.target;
    }
}

TEST(AssetLookup, PercentDecode) {
    // Hex digits count in either case. An escape that is cut short or has a wrong digit is left in
    // the text as it stands, and decoding goes on after it.
    EXPECT_EQ(qdb::shell::percent_decode("a%2Fb%2fc"), "a/b/c");
    EXPECT_EQ(qdb::shell::percent_decode("100%"), "100%");
    EXPECT_EQ(qdb::shell::percent_decode("%4"), "%4");
    EXPECT_EQ(qdb::shell::percent_decode("%g1x"), "%g1x");
    EXPECT_EQ(qdb::shell::percent_decode("%C3%A9"), "\xC3\xA9");
}

TEST(AssetLookup, ContentTypes) {
    const auto assets = server();
    const struct {
        const char* target;
        const char* type;
    } cases[] = {
        {"/", "text/html"},
        {"/assets/app.js", "text/javascript"},
        {"/assets/style.css", "text/css"},
        {"/logo", "image/png"},  // no extension: told from the content
    };
    for (const auto& c : cases) EXPECT_EQ(assets.serve(c.target)->content_type, c.type) << c.target;
    EXPECT_EQ(qdb::shell::content_type_for("/a.svg", ""), "image/svg+xml");
    // The length is passed explicitly because the bytes contain zeros; built from the bare
    // literal, the string would end at the first one and be empty.
    EXPECT_EQ(qdb::shell::content_type_for("/f", std::string("\0\1\0\0xx", 6)), "font/ttf");
    EXPECT_EQ(qdb::shell::content_type_for("/f", "plain"), "application/octet-stream");
}

TEST(AssetLookup, PolicyHeaderOnPagesOnly) {
    const auto assets = server();
    const auto page = assets.serve("/");
    const std::string policy = header(*page, "Content-Security-Policy");
    // script-src carries both scripts' hashes, the other directives stay as configured.
    const auto script_src = policy.substr(policy.find("script-src"), policy.find("; style-src") - policy.find("script-src"));
    // The hashes are expected in table order behind the configured sources, each set off by one
    // blank. The assertion on the count guards the two index accesses that follow.
    const auto& hashes = qdb::shell::fixture_assets().script_hashes;
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_EQ(script_src, "script-src 'self' 'wasm-unsafe-eval' " + std::string(hashes[0]) + " " + std::string(hashes[1]));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(policy.rfind("default-src 'self' quenfeldb: ipc:; script-src", 0), 0u) << policy;
    EXPECT_NE(policy.find("; object-src 'none'; frame-ancestors 'none'; base-uri 'self'; form-action 'none'"),
              std::string::npos);
    // The policy depends on the asset served and not on the target: /about has no extension but
    // resolves to an HTML page.
    EXPECT_NE(header(*assets.serve("/about"), "Content-Security-Policy"), "");
    EXPECT_EQ(header(*assets.serve("/assets/app.js"), "Content-Security-Policy"), "");
    EXPECT_EQ(header(*assets.serve("/assets/style.css"), "Content-Security-Policy"), "");
}

// A digest of 32 bytes encodes to 44 Base64 characters plus a terminating zero, which fits the
// 64-byte buffer. The returned string is read up to that zero.
std::string sha256_base64(const std::string& input) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char b64[64] = {};
    EVP_EncodeBlock(b64, digest, 32);
    return reinterpret_cast<char*>(b64);
}

TEST(AssetTable, MatchesTheBuildOutput) {
    const auto& table = qdb::shell::fixture_assets();
    const std::filesystem::path root = QDB_FIXTURE_DIR;
    // Directories are visited too but add nothing, since only regular files count as 1. Equal
    // totals rule out a file that the table lacks, which the loop over the entries alone would not
    // notice.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        files += entry.is_regular_file();
    ASSERT_EQ(table.entries.size(), files);
    for (const auto& asset : table.entries) {
        // The leading slash is asserted because the next step cuts it off. Joined with the slash,
        // the path would count as absolute and replace the root.
        ASSERT_EQ(asset.path.front(), '/');
        std::ifstream in(root / std::string(asset.path.substr(1)), std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        EXPECT_EQ(qdb::shell::brotli_decompress(asset.brotli, asset.size), content.str()) << asset.path;
    }
    // One hash per script, each 'sha256-' + 44 Base64 characters + "'".
    ASSERT_EQ(table.script_hashes.size(), 2u);
    std::ifstream app(root / "assets/app.js", std::ios::binary);
    std::ostringstream text;
    text << app.rdbuf();
    // The hash is taken over the uncompressed script, since a browser compares it with the decoded
    // source. The script app.js must be first in the list.
    EXPECT_EQ(table.script_hashes[0], "'sha256-" + sha256_base64(text.str()) + "'");
    for (const auto& hash : table.script_hashes) EXPECT_EQ(hash.size(), 53u);
}

TEST(AssetTable, DamagedStreamIsAnError) {
    const auto& asset = qdb::shell::fixture_assets().entries[0];
    const std::string stream(asset.brotli);
    // Half of a valid stream starts well and then ends early, so this reaches the check for an
    // incomplete stream; returning a partial asset would hide the damage.
    EXPECT_THROW(qdb::shell::brotli_decompress(stream.substr(0, stream.size() / 2), asset.size), std::runtime_error);
    EXPECT_THROW(qdb::shell::brotli_decompress("not brotli at all", 10), std::runtime_error);
}

}  // namespace
