/*
 * Tests version parsing and ordering, minisign verification, and the updater's path from check to
 * install against a local HTTP fixture. Signed runs the real minisign program once per suite to
 * make two key pairs and two signatures in a temporary folder that the suite's tests share.
 * UpdaterFlow builds on it with an old program file to replace and a manifest that carries one of
 * those signatures. A flow test publishes a manifest, takes an Updater from updater(), calls
 * check() and passes the offer's rid to download_and_install on that same object.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "http_fixture.hpp"
#include "shell/minisign.hpp"
#include "shell/semver.hpp"
#include "shell/updater.hpp"

namespace {

namespace fs = std::filesystem;
using qdb::Json;
using namespace qdb::shell;

// The rows include pairs that a plain text comparison would get wrong: "1.10.0" sorts before
// "1.9.0" as text, and "beta.11" before "beta.2". The last row also shows that a leading v is
// accepted.
TEST(SemVer, Precedence) {
    // Each row: a < b.
    const std::pair<const char*, const char*> ordered[] = {
        {"1.9.0", "1.9.1"},          {"1.9.0", "1.10.0"},        {"1.9.9", "2.0.0"},
        {"1.10.0-alpha", "1.10.0"},  {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta"}, {"1.0.0-alpha.beta", "1.0.0-beta"},
        {"1.0.0-beta.2", "1.0.0-beta.11"},     {"1.0.0-rc.1", "1.0.0"},
        {"0.9.99", "v1.0.0"},
    };
    for (const auto& [a, b] : ordered) {
        const auto x = parse_semver(a), y = parse_semver(b);
        // Both values are dereferenced below, so a version that fails to parse has to end the test
        // here.
        ASSERT_TRUE(x && y) << a << " " << b;
        EXPECT_LT(compare(*x, *y), 0) << a << " < " << b;
        EXPECT_GT(compare(*y, *x), 0) << b << " > " << a;
    }
    // Build metadata takes no part in the ordering, so neither side counts as newer.
    EXPECT_EQ(compare(*parse_semver("1.9.0+build.5"), *parse_semver("1.9.0")), 0);
    // Each string breaks the grammar in its own way, such as a missing or extra number, a leading
    // zero, or an empty identifier after the hyphen, after the plus or between two dots.
    for (const char* bad : {"", "1.9", "1.9.0.1", "01.9.0", "1.9.x", "1.9.0-", "1.9.0-01", "1.9.0+", "-1.0.0", "1.9.0-a..b"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

// Binary mode keeps the bytes exact, which matters because signatures cover them. A file that
// cannot be opened gives an empty string, not an error.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Throw-away keys and signatures made by Debian's minisign.
class Signed : public ::testing::Test {
protected:
    // GoogleTest runs this for Signed and again for UpdaterFlow, so each suite gets a fresh folder
    // and keys in the same static members. The two package files are written through temporaries,
    // which close at the end of their statements, so the content is on disk before minisign reads
    // it.
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/qdb-updater-XXXXXX";
        s_dir = ::mkdtemp(pattern);
        const std::string d = s_dir.string();
        std::ofstream(s_dir / "package") << "#!/bin/sh\necho new version\n";
        std::ofstream(s_dir / "tampered") << "#!/bin/sh\necho evil version\n";
        const std::string commands =
            "cd " + d + " && minisign -G -W -p key.pub -s key.sec >/dev/null && "
            "minisign -G -W -p other.pub -s other.sec >/dev/null && "
            "minisign -S -s key.sec -m package -x package.sig -t 'release 2.0.0' >/dev/null && "
            "minisign -S -l -s key.sec -m package -x legacy.sig -t 'release 2.0.0' >/dev/null";
        // The commands are chained with &&, so a zero status means that both key pairs and both
        // signatures were made.
        s_ready = std::system(commands.c_str()) == 0;
    }
    static void TearDownTestSuite() { fs::remove_all(s_dir); }
    // A fatal failure here makes GoogleTest skip the test body, so a machine without minisign
    // shows failed tests.
    void SetUp() override { ASSERT_TRUE(s_ready) << "minisign is needed (scripts/install-deps)"; }

    static MinisignKey key(const char* name) { return parse_minisign_key(read(s_dir / name)); }

    static inline fs::path s_dir;
    static inline bool s_ready = false;
};

TEST_F(Signed, Verification) {
    const std::string package = read(s_dir / "package");
    const std::string tampered = read(s_dir / "tampered");
    const std::string good = read(s_dir / "package.sig");
    std::string forged_comment = good;
    // The new text has the same 13 characters as the old, so nothing else in the signature file
    // moves. The signature over the package stays valid, and the one that covers the trusted
    // comment has to catch the change.
    forged_comment.replace(forged_comment.find("release 2.0.0"), 13, "release 9.9.9");

    // On success the result is the trusted comment, given to minisign with -t when signing.
    EXPECT_EQ(verify_minisign(key("key.pub"), good, package), "release 2.0.0");
    EXPECT_EQ(verify_minisign(key("key.pub"), read(s_dir / "legacy.sig"), package), "release 2.0.0");
    // The signature is held by value because some rows read it from a file into a temporary. The
    // data is a reference to package or tampered, which outlive the table.
    const struct {
        const char* what;
        const char* key;
        std::string signature;
        const std::string& data;
        const char* error;
    } refused[] = {
        {"tampered package", "key.pub", good, tampered, "the package's signature does not match"},
        {"legacy, tampered", "key.pub", read(s_dir / "legacy.sig"), tampered, "the package's signature does not match"},
        {"wrong key", "other.pub", good, package, "the package was signed with another key"},
        {"tampered trusted comment", "key.pub", forged_comment, package, "the signature's trusted comment does not match"},
        {"not a signature", "key.pub", "hello", package, "the signature is not a minisign signature"},
    };
    for (const auto& c : refused) {
        try {
            verify_minisign(key(c.key), c.signature, c.data);
            // Reached when nothing was thrown. It records a failure without leaving the loop, so
            // the remaining rows still run.
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const SignatureError& error) {
            EXPECT_STREQ(error.what(), c.error) << c.what;
        }
    }
    // A key with the other's id but our key bytes still fails on the signature.
    MinisignKey mixed = key("other.pub");
    // With equal ids the "signed with another key" answer no longer applies, so the refusal has to
    // come from checking the signature itself.
    mixed.id = key("key.pub").id;
    EXPECT_THROW(verify_minisign(mixed, good, package), SignatureError);
}

TEST(MinisignKey, BuiltInKeyParses) {
    const auto settings = default_updater_settings("/nowhere");
    EXPECT_EQ(settings.public_key.size(), 152u);
    EXPECT_NO_THROW(parse_minisign_key(base64_decode(settings.public_key)));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(settings.endpoint.rfind("https://", 0), 0u);
    EXPECT_NE(settings.endpoint.find("/quenfeldb/public/versions/latest.json"), std::string::npos);
}

// GoogleTest builds a new object for each test, so the server and its content start afresh, while
// the folder and keys from Signed stay shared.
class UpdaterFlow : public Signed {
protected:
    void SetUp() override {
        Signed::SetUp();
        m_target = s_dir / "installed-program";
        // Written again before each test, since an earlier one may have installed a package over
        // it.
        std::ofstream(m_target) << "old program";
    }
    // Encodes a whole file as padded base64, the form in which the settings hold the key and the
    // manifest holds the signature. The buffer has one spare character that the final resize cuts
    // off: 4 input bytes reserve 9 and keep 8.
    std::string base64(const fs::path& file) {
        const std::string raw = read(file);
        std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
        static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::size_t o = 0;
        for (std::size_t i = 0; i < raw.size(); i += 3) {
            // Up to three bytes are packed into 24 bits and read out six at a time; "hi" becomes
            // "aGk=". Without the cast to unsigned char, a byte above 127 could be negative and
            // spoil the other bits.
            unsigned n = static_cast<unsigned char>(raw[i]) << 16;
            if (i + 1 < raw.size()) n |= static_cast<unsigned char>(raw[i + 1]) << 8;
            if (i + 2 < raw.size()) n |= static_cast<unsigned char>(raw[i + 2]);
            out[o++] = alphabet[(n >> 18) & 63];
            out[o++] = alphabet[(n >> 12) & 63];
            out[o++] = i + 1 < raw.size() ? alphabet[(n >> 6) & 63] : '=';
            out[o++] = i + 2 < raw.size() ? alphabet[n & 63] : '=';
        }
        out.resize(o);
        return out;
    }
    // Passing a key file other than key.pub gives an updater that trusts a key which did not sign
    // the package. Each call makes a separate Updater, so a test that installs keeps the one it
    // checked with.
    Updater updater(const char* key_file = "key.pub") {
        UpdaterSettings settings;
        settings.endpoint = m_server.url("/quenfeldb/public/versions/latest.json");
        settings.public_key = base64(s_dir / key_file);
        settings.current_version = "1.9.0";
        settings.platform = "linux-x86_64";
        settings.install_path = m_target;
        settings.allow_plain_http = true;
        return Updater(settings);
    }
    // Replaces whatever was published before. The package itself is not served here, so a test
    // that installs must put it on the server separately. The Windows entry is there to be passed
    // over, as the settings ask for linux-x86_64.
    void manifest(const std::string& version, const char* package_path = "/pkg", const char* sig = "package.sig") {
        m_server.put("/quenfeldb/public/versions/latest.json",
                     qdb::dump_json(Json{{"version", version},
                                    {"notes", "Fixes"},
                                    {"pub_date", "2026-12-01T10:00:00Z"},
                                    {"mandatory", true},
                                    {"platforms",
                                     {{"windows-x86_64", {{"url", "https://elsewhere/x.msi"}, {"signature", "x"}}},
                                      {"linux-x86_64", {{"url", m_server.url(package_path)}, {"signature", base64(s_dir / sig)}}}}}}));
    }

    HttpFixture m_server;
    fs::path m_target;
};

TEST_F(UpdaterFlow, OffersOnlyNewerVersions) {
    // Equal, older, and a pre-release of the running version: none is newer than 1.9.0, and the
    // answer is null, not an error.
    for (const char* version : {"1.9.0", "1.8.7", "1.9.0-rc.1"}) {
        manifest(version);
        EXPECT_TRUE(updater().check().is_null()) << version;
    }
    manifest("1.10.0");
    const Json update = updater().check();
    EXPECT_EQ(update["currentVersion"], "1.9.0");
    EXPECT_EQ(update["version"], "1.10.0");
    EXPECT_EQ(update["date"], "2026-12-01T10:00:00Z");
    EXPECT_EQ(update["body"], "Fixes");
    // Members without a field of their own in the offer remain reachable through the raw manifest.
    EXPECT_EQ(update["rawJson"]["mandatory"], true);
    EXPECT_TRUE(update["rid"].is_number_unsigned());
}

// The cases break the manifest at successively later points. The last two offer 2.0.0, which is
// newer than the running 1.9.0, so they cannot pass as having no update.
TEST_F(UpdaterFlow, BadManifestsAreErrors) {
    const std::pair<std::string, std::string> cases[] = {
        {"not json", "the update manifest is not a JSON object"},
        {R"({"notes": "x"})", "the update manifest has no text member version"},
        {R"({"version": "two"})", "the update manifest's version two is not a semantic version"},
        {R"({"version": "2.0.0", "platforms": {"windows-x86_64": {}}})", "the update manifest has no entry for linux-x86_64"},
        {R"({"version": "2.0.0", "platforms": {"linux-x86_64": {"url": "u"}}})",
         "the update manifest has no text member signature for linux-x86_64"},
    };
    for (const auto& [body, error] : cases) {
        m_server.put("/quenfeldb/public/versions/latest.json", body);
        try {
            updater().check();
            ADD_FAILURE() << body;
        } catch (const PluginError& e) {
            EXPECT_EQ(e.what(), error);
        }
    }
    m_server.put("/quenfeldb/public/versions/latest.json", "");
    UpdaterSettings settings = default_updater_settings(m_target);
    settings.endpoint = m_server.url("/quenfeldb/public/versions/latest.json");  // plain http refused
    EXPECT_THROW(Updater(settings).check(), PluginError);
}

TEST_F(UpdaterFlow, InstallsAVerifiedPackageAndReportsProgress) {
    m_server.put("/pkg", read(s_dir / "package"));
    manifest("2.0.0");
    auto u = updater();
    const auto rid = u.check()["rid"].get<std::uint64_t>();
    std::vector<Json> events;
    u.download_and_install(rid, [&](const Json& e) { events.push_back(e); });
    // Started, at least one Progress and Finished. The number of Progress events is left open, so
    // the checks below look at the first two and the last.
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["event"], "Started");
    EXPECT_EQ(events.front()["data"]["contentLength"], read(s_dir / "package").size());
    EXPECT_EQ(events[1]["event"], "Progress");
    EXPECT_EQ(events.back(), Json({{"event", "Finished"}}));
    EXPECT_EQ(read(m_target), read(s_dir / "package"));
    // The old file was created by a plain output stream, which sets no execute bit, so the bit
    // must come from the install.
    EXPECT_EQ(fs::status(m_target).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

// In both table cases check() still yields an offer, and the refusal comes from
// download_and_install.
TEST_F(UpdaterFlow, RefusedPackagesLeaveTheProgramAlone) {
    const struct {
        const char* what;
        const char* served;
        const char* key;
        const char* error;
    } cases[] = {
        {"tampered", "tampered", "key.pub", "the update was not installed: the package's signature does not match"},
        {"wrong key", "package", "other.pub", "the update was not installed: the package was signed with another key"},
    };
    for (const auto& c : cases) {
        m_server.put("/pkg", read(s_dir / c.served));
        manifest("2.0.0");
        auto u = updater(c.key);
        const auto rid = u.check()["rid"].get<std::uint64_t>();
        try {
            u.download_and_install(rid, [](const Json&) {});
            ADD_FAILURE() << c.what;
        } catch (const PluginError& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        EXPECT_EQ(read(m_target), "old program") << c.what;
    }
    // Nothing is served at this path, so the offer is valid but its download fails.
    manifest("2.0.0", "/missing");
    auto u = updater();
    const auto rid = u.check()["rid"].get<std::uint64_t>();
    EXPECT_THROW(u.download_and_install(rid, [](const Json&) {}), PluginError);
    // An rid that this check did not return must be refused too.
    EXPECT_THROW(u.download_and_install(rid + 100, [](const Json&) {}), PluginError);
    EXPECT_EQ(read(m_target), "old program");
    // No temporary file is left beside the program.
    for (const auto& entry : fs::directory_iterator(s_dir))
        EXPECT_EQ(entry.path().filename().string().find(".update."), std::string::npos);
}

}  // namespace
