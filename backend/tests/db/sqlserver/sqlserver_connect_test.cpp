// Opening clients: the encryption byte and its outcomes, certificate trust,
// the log-in record, and each failure text.
#include <chrono>

#include "sqlserver_fixture.hpp"

namespace qdb::test {
namespace {

using Clock = std::chrono::steady_clock;

Json the_login(const PeerUser& user) {
    const auto logins = user.log("login");
    return logins.empty() ? Json() : logins.back();
}

TEST(SqlServerConnect, EncryptionByteAndWhatTheSessionGets) {
    QDB_REQUIRE_MSSQL();
    struct Case {
        std::optional<std::string> encrypt;
        const char* port;
        int announced;          // PRELOGIN ENCRYPTION byte the peer received
        bool login_tls;         // LOGIN7 under TLS
        const char* session;    // "login" (TLS for the log-in only), "full", "none"
    };
    const Case cases[] = {
        {std::nullopt, "QDB_MSSQL_PORT", 0, true, "login"},
        {"optional", "QDB_MSSQL_PORT", 0, true, "login"},
        {"off", "QDB_MSSQL_PORT", 0, true, "login"},
        {"Required", "QDB_MSSQL_PORT", 0, true, "login"},
        // FreeTDS's nearest to ENCRYPT_REQ is ENCRYPT_ON: TLS throughout.
        {"required", "QDB_MSSQL_PORT", 1, true, "full"},
        {"mandatory", "QDB_MSSQL_PORT", 1, true, "full"},
        {std::nullopt, "QDB_MSSQL_FORCED_PORT", 0, true, "full"},
        // A server that cannot encrypt still gets a plain log-in.
        {std::nullopt, "QDB_MSSQL_PLAIN_PORT", 0, false, "none"},
        {"off", "QDB_MSSQL_PLAIN_PORT", 0, false, "none"},
    };
    for (const auto& c : cases) {
        PeerUser user;
        auto profile = user.profile(mssql_port(c.port));
        profile.encrypt = c.encrypt;
        auto driver = SqlServerDriver::connect(profile);
        driver->ping();
        const auto prelogin = user.log("prelogin");
        ASSERT_FALSE(prelogin.empty());
        EXPECT_EQ(prelogin[0]["client_encryption"], c.announced) << c.encrypt.value_or("-") << " " << c.port;
        const Json login = the_login(user);
        EXPECT_EQ(login["login_tls"], c.login_tls) << c.encrypt.value_or("-") << " " << c.port;
        EXPECT_EQ(login["encryption"], c.session) << c.encrypt.value_or("-") << " " << c.port;
    }
}

TEST(SqlServerConnect, RequiredEncryptionRefusesAServerWithoutTls) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    auto profile = user.profile(mssql_port("QDB_MSSQL_PLAIN_PORT"));
    profile.encrypt = "required";
    EXPECT_EQ(error_of([&] { SqlServerDriver::connect(profile); }),
              "Database error: SQL Server handshake failed: Error forming TLS connection: the server does not "
              "support encryption");
    EXPECT_TRUE(user.log("login").empty());
}

TEST(SqlServerConnect, CertificateTrust) {
    QDB_REQUIRE_MSSQL();
    PeerUser trusting;
    auto profile = trusting.profile(mssql_port("QDB_MSSQL_FORCED_PORT"));
    profile.trustServerCertificate = true;
    EXPECT_NO_THROW(SqlServerDriver::connect(profile)->ping());

    // The peer's throw-away certificate is in no trust store.
    PeerUser checking;
    profile = checking.profile(mssql_port("QDB_MSSQL_FORCED_PORT"));
    profile.trustServerCertificate = false;
    // db-lib names no cause, only its private configuration section.
    EXPECT_EQ(error_of([&] { SqlServerDriver::connect(profile); }),
              "Database error: SQL Server handshake failed: Error forming TLS connection: certificate not trusted "
              "(self-signed certificate)");
    EXPECT_TRUE(checking.log("login").empty()) << "the log-in went to an unchecked server";
}

TEST(SqlServerConnect, LoginRecordCarriesTheProfile) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    auto profile = user.profile();
    profile.password = "p\xc3\xa4ss w:rd";
    profile.database = "shop";
    profile.appName = "quenfeldb";
    profile.instanceName = "SQLEXPRESS";  // no effect: the port is given
    SqlServerDriver::connect(profile)->ping();
    const Json login = the_login(user);
    EXPECT_EQ(login["password"], "p\xc3\xa4ss w:rd");
    EXPECT_EQ(login["database"], "shop");
    EXPECT_EQ(login["appname"], "quenfeldb");

    PeerUser blank;
    profile = blank.profile();
    profile.database = "";
    profile.appName = "";
    SqlServerDriver::connect(profile)->ping();
    EXPECT_EQ(the_login(blank)["database"], "");
    // No request switched away from the log-in's database.
    for (const auto& r : blank.requests()) EXPECT_EQ(r.find("USE"), std::string::npos) << r;
}

TEST(SqlServerConnect, FailureTexts) {
    QDB_REQUIRE_MSSQL();
    PeerUser refused;
    refused.set("refuse", "Login failed for user '" + refused.name() + "'.");
    EXPECT_EQ(error_of([&] { SqlServerDriver::connect(refused.profile()); }),
              "Database error: SQL Server handshake failed: Token error: 'Login failed for user '" +
                  refused.name() + "'.' on server qdbpeer executing  on line 1 (code: 18456, state: 1, class: 14)");

    PeerUser user;
    auto profile = user.profile();
    profile.port = 1;  // nothing listens on port 1 here
    EXPECT_EQ(error_of([&] { SqlServerDriver::connect(profile); }),
              "Database error: TCP connect failed: Connection refused");
    profile.host = "";
    EXPECT_EQ(error_of([&] { SqlServerDriver::connect(profile); }),
              "Database error: TCP connect failed: could not resolve to any address");
    profile.host = "no-such-host.invalid";
    const std::string unknown = error_of([&] { SqlServerDriver::connect(profile); });
    EXPECT_EQ(unknown.rfind("Database error: TCP connect failed: ", 0), 0u) << unknown;
    EXPECT_GT(unknown.size(), std::string("Database error: TCP connect failed: ").size());
    profile.host = "local\nhost";
    EXPECT_EQ(error_of([&] { SqlServerDriver::connect(profile); }),
              "Invalid input: host contains illegal character '\\u{a}'");
}

TEST(SqlServerConnect, HostDotIsTheLocalMachine) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    auto profile = user.profile();
    profile.host = ".";
    // "localhost" may resolve to ::1 first, where the peer does not listen:
    // the next address is tried.
    EXPECT_NO_THROW(SqlServerDriver::connect(profile)->ping());
}

TEST(SqlServerConnect, SilentServerFailsWithinTheBound) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    const auto start = Clock::now();
    const std::string text = error_of([&] {
        SqlServerDriver::connect(user.profile(mssql_port("QDB_MSSQL_SILENT_PORT")), std::chrono::seconds(2));
    });
    const auto took = Clock::now() - start;
    EXPECT_EQ(text.rfind("Database error: SQL Server handshake failed: ", 0), 0u) << text;
    EXPECT_LT(took, std::chrono::seconds(10));
}

// Past the log-in, the session's settings are the connect's last request:
// a server that keeps them waiting fails the connect within the bound too.
TEST(SqlServerConnect, SessionSettingsAreAnsweredWithinTheBound) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    user.answer("^SET ANSI_NULLS ON", Json::array({Json{{"delay_ms", 20000}}, Json{{"done", true}}}), "batch");
    const auto start = Clock::now();
    const std::string text = error_of([&] { SqlServerDriver::connect(user.profile(), std::chrono::seconds(2)); });
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(8));
    EXPECT_EQ(text, "Database error: SQL Server handshake failed: The server did not answer within 2 s");
}

}  // namespace
}  // namespace qdb::test
