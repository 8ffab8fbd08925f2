/*
 * Pins down how TLS mode text becomes an SslMode and which connection settings are refused before
 * use. Tests run a table of cases through ssl_mode_from or require_host_and_user and compare the
 * result, or the exact DbError kind and message, with the row. Unknown TLS text and a NUL byte are
 * InvalidInput, while an empty host or username is a Database error. The tests share no state, so
 * their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/error.hpp"
#include "db/sql_connect.hpp"

namespace qdb {
namespace {

TEST(SslModeFrom, EitherFamilysSpellingInAnyCase) {
    struct Case {
        std::optional<std::string> text;
        SslMode mode;
    };
    // Absent, empty and blank text all fall back to Prefer. Surrounding whitespace is dropped,
    // even a no-break space, and hyphen and underscore are interchangeable in the verify modes.
    const std::vector<Case> cases = {
        {std::nullopt, SslMode::Prefer},
        {"", SslMode::Prefer},
        {" \t\n", SslMode::Prefer},
        {"disable", SslMode::Disable},
        {"DISABLED", SslMode::Disable},
        {"allow", SslMode::Allow},
        {"Allow", SslMode::Allow},
        {"prefer", SslMode::Prefer},
        {"Preferred", SslMode::Prefer},
        {"require", SslMode::Require},
        {"required", SslMode::Require},
        {"REQUIRE", SslMode::Require},
        {" require", SslMode::Require},
        {"required\r\n", SslMode::Require},
        {"\xC2\xA0required", SslMode::Require},  // a no-break space
        {"verify-ca", SslMode::VerifyCa},
        {"verify_ca", SslMode::VerifyCa},
        {"Verify-CA", SslMode::VerifyCa},
        {"verify-full", SslMode::VerifyFull},
        {"verify_full", SslMode::VerifyFull},
        {"verify_identity", SslMode::VerifyFull},
        {"VERIFY-IDENTITY", SslMode::VerifyFull},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ssl_mode_from(c.text), c.mode) << c.text.value_or("(absent)");
}

TEST(SslModeFrom, AnyOtherTextIsRefused) {
    // Starts with the closing quote because the refused text is put in front of it: "bogus" gives
    // sslMode "bogus" is not a TLS mode, and so on.
    const std::string accepted =
        "\" is not a TLS mode; accepted, in any case: disable, disabled, allow, prefer, "
        "preferred, require, required, verify-ca, verify_ca, verify-full, verify_identity";
    // The explicit length 8 keeps the trailing NUL. Without it the string would end at "require",
    // which is accepted.
    const std::vector<std::string> texts = {
        "bogus", "requir", "require-ssl", "re quire", "verify", "verifyfull", "verify-", "true",
        "on", "1", "ssl", std::string("require\0", 8),
        "\xEF\xBC\xB2\xEF\xBC\xA5\xEF\xBC\xB1",  // full-width letters
    };
    for (const auto& text : texts) {
        try {
            ssl_mode_from(text);
            // Reached when nothing was thrown. ADD_FAILURE does not stop the test, so the
            // remaining texts are still tried.
            ADD_FAILURE() << text << " was accepted";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), DbError::Kind::InvalidInput);
            EXPECT_EQ(e.message(), "sslMode \"" + text + accepted);
        }
    }
}

TEST(RequireHostAndUser, AnEmptyOneIsNamed) {
    struct Case {
        std::string host;
        std::string user;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"db", "app", ""},
        {" ", " ", ""},  // passed on unchanged, for the server to judge
        {"", "app", "host is empty"},
        {"db", "", "username is empty"},
        {"", "", "host is empty"},
    };
    for (const auto& c : cases) {
        ConnectionConfig config;
        config.host = c.host;
        config.username = c.user;
        // Stays empty when the call passes, so an expected "" means the settings were accepted.
        // With both fields empty the host is reported, which fixes the order of the two checks.
        std::string refusal;
        try {
            require_host_and_user(config);
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), DbError::Kind::Database);
            refusal = e.message();
        }
        EXPECT_EQ(refusal, c.expected) << "'" << c.host << "' '" << c.user << "'";
    }
}

TEST(RequireHostAndUser, ASettingHoldingNulIsRefusedWithoutItsText) {
    using namespace std::string_literals;
    const auto base = [] {
        ConnectionConfig config;
        config.host = "db";
        config.username = "app";
        return config;
    };
    struct Case {
        void (*set)(ConnectionConfig&);
        std::string expected;
    };
    // The s suffix is essential: a plain literal assigned to a string stops at the first NUL, so
    // "db\0evil" would arrive as the valid host "db".
    const std::vector<Case> cases = {
        {[](ConnectionConfig& c) { c.host = "db\0evil"s; }, "host"},
        {[](ConnectionConfig& c) { c.username = "app\0root"s; }, "username"},
        {[](ConnectionConfig& c) { c.password = "se\0cret"s; }, "password"},
        {[](ConnectionConfig& c) { c.database = "app\0x"s; }, "database"},
        {[](ConnectionConfig& c) { c.sslMode = "require\0"s; }, "sslMode"},
        {[](ConnectionConfig& c) { c.appName = "a\0b"s; }, "appName"},
        {[](ConnectionConfig& c) { c.connectionString = "x\0y"s; }, "connectionString"},
    };
    for (const auto& c : cases) {
        // Starts again from valid settings, so the one field changed by the row is the sole reason
        // for a refusal.
        ConnectionConfig config = base();
        c.set(config);
        try {
            require_host_and_user(config);
            ADD_FAILURE() << c.expected << " was accepted";
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), DbError::Kind::InvalidInput);
            EXPECT_EQ(e.message(), c.expected + " contains illegal character '\\0'");
            // The tail of the password must not surface in the error, which names the setting and
            // not its value.
            EXPECT_EQ(e.message().find("cret"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace qdb
