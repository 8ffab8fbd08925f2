// Connection set-up: TLS modes, log-in failures and their texts, time-outs,
// the pooled connections' health, and the MariaDB and TiDB kinds.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "commands/driver_factory.hpp"
#include "db/mysql/mariadb.hpp"
#include "db/mysql/mysql_connection.hpp"
#include "db/pool.hpp"
#include "db/mysql/tidb.hpp"
#include "mysql_test_support.hpp"

namespace qdb {
namespace {

using test::error_of;

using Clock = std::chrono::steady_clock;
using mysql::TlsMode;

std::string cell(DatabaseDriver& d, const std::string& sql) {
    const QueryResult r = d.execute_query(sql, std::nullopt);
    return r.rows.empty() ? "-" : dump_json(r.rows[0].back());
}

TEST(MySqlTlsModes, EitherFamilysNamesNeverWeaker) {
    const std::pair<std::optional<std::string>, TlsMode> cases[] = {
        {std::nullopt, TlsMode::Preferred},     {"", TlsMode::Preferred},
        {"preferred", TlsMode::Preferred},      {"Preferred", TlsMode::Preferred},
        {"prefer", TlsMode::Preferred},         {"allow", TlsMode::Preferred},
        {"disabled", TlsMode::Disabled},        {"disable", TlsMode::Disabled},
        {"required", TlsMode::Required},        {"REQUIRED", TlsMode::Required},
        {" required", TlsMode::Required},       {"require", TlsMode::Required},
        {"verify_ca", TlsMode::VerifyCa},       {"verify-ca", TlsMode::VerifyCa},
        {"verify_identity", TlsMode::VerifyIdentity},
        {"verify-full", TlsMode::VerifyIdentity},
    };
    for (const auto& [text, mode] : cases)
        EXPECT_EQ(mysql::tls_mode_from(text), mode) << text.value_or("(absent)");
    EXPECT_TRUE(error_of([] { mysql::tls_mode_from("bogus"); })
                    .starts_with("Invalid input: sslMode \"bogus\" is not a TLS mode"));
}

TEST(MySqlSettings, DatabaseOnlyWhenNotEmpty) {
    ConnectionConfig c;
    c.host = " h ";
    c.port = 3307;
    c.username = "u";
    c.password = "";
    EXPECT_FALSE(mysql::settings_from(c).database.has_value());
    c.database = "";
    EXPECT_FALSE(mysql::settings_from(c).database.has_value());
    c.database = "shop";
    const auto s = mysql::settings_from(c);
    EXPECT_EQ(s.database, "shop");
    EXPECT_EQ(s.host, " h ");
    EXPECT_EQ(s.port, 3307u);
}

// A port nothing listens on, and one that accepts but never answers.
class Listener {
public:
    explicit Listener(bool listen_on) {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        if (listen_on) {
            listen(m_fd, 8);
        } else {
            close(m_fd);
            m_fd = -1;
        }
    }
    ~Listener() {
        if (m_fd >= 0) close(m_fd);
    }
    std::uint16_t port() const { return m_port; }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

PoolSettings short_wait(std::chrono::milliseconds wait) {
    PoolSettings s;
    s.acquire_timeout = wait;
    return s;
}

TEST(MySqlConnectFailures, NoServerWithinTheWait) {
    ConnectionConfig c;
    c.host = "127.0.0.1";
    c.username = "u";
    for (bool accepts : {false, true}) {
        Listener peer(accepts);
        c.port = peer.port();
        const auto start = Clock::now();
        EXPECT_EQ(error_of([&] { MySqlDriver::connect(c, short_wait(std::chrono::milliseconds(700))); }),
                  "Database error: pool timed out while waiting for an open connection")
            << (accepts ? "silent peer" : "closed port");
        const auto took = Clock::now() - start;
        EXPECT_GE(took, std::chrono::milliseconds(600));
        EXPECT_LT(took, std::chrono::seconds(5));
    }
}

TEST(MySqlConnectFailures, UnknownHostAtOnce) {
    ConnectionConfig c;
    c.host = "no-such-host.invalid";
    c.port = 3306;
    c.username = "u";
    const auto start = Clock::now();
    EXPECT_TRUE(error_of([&] { MySqlDriver::connect(c, short_wait(std::chrono::seconds(20))); })
                    .starts_with("Database error: error communicating with database: "));
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

class MySqlConnect : public ::testing::Test {
protected:
    void SetUp() override {
        auto c = test::mysql_config();
        if (!c) GTEST_SKIP() << "QDB_MYSQL_HOST is not set (scripts/test sets it)";
        m_config = *c;
    }
    ConnectionConfig m_config;
};

TEST_F(MySqlConnect, WrongPasswordFailsAtOnceWithTheServersText) {
    ConnectionConfig c = m_config;
    c.password = "wrong";
    for (DriverType kind : {DriverType::MySql, DriverType::MariaDb, DriverType::Tidb}) {
        c.driver = kind;
        const auto start = Clock::now();
        EXPECT_EQ(error_of([&] { create_driver(c); }),
                  "Database error: error returned from database: 1045 (28000): Access denied for "
                  "user '" + c.username + "'@'127.0.0.1' (using password: YES)");
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
    }
    c = m_config;
    c.database = "no_such_db_qdb";
    EXPECT_TRUE(error_of([&] { MySqlDriver::connect(c); })
                    .starts_with("Database error: error returned from database: 1049"));
}

TEST_F(MySqlConnect, TlsModesAgainstAServerWithASelfSignedCertificate) {
    const std::string cipher = "SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS "
                               "WHERE VARIABLE_NAME = 'Ssl_cipher'";
    ConnectionConfig c = m_config;
    for (const char* mode : {"disabled", "Disable"}) {
        c.sslMode = mode;
        EXPECT_EQ(cell(*create_driver(c), cipher), "\"\"") << mode;
    }
    for (const char* mode : {"preferred", "required", "REQUIRED", " require", "allow", ""}) {
        c.sslMode = mode;
        EXPECT_NE(cell(*create_driver(c), cipher), "\"\"") << mode;
    }
    c.sslMode.reset();
    EXPECT_NE(cell(*create_driver(c), cipher), "\"\"");
    // The certificate is trusted by nobody; PostgreSQL's spellings verify too.
    for (const char* mode : {"verify_ca", "verify_identity", "VERIFY-CA", "verify-full"}) {
        c.sslMode = mode;
        EXPECT_TRUE(error_of([&] { create_driver(c); })
                        .starts_with("Database error: error occurred while attempting to establish a "
                                     "TLS connection: "))
            << mode;
    }
    c.sslMode = "bogus";
    EXPECT_TRUE(error_of([&] { create_driver(c); })
                    .starts_with("Invalid input: sslMode \"bogus\" is not a TLS mode; accepted"));
}

// Connector/C would log in to localhost for an empty host, and as the
// operating system's user for an empty user name.
TEST_F(MySqlConnect, EmptyHostOrUserNameNeverConnects) {
    for (DriverType kind : {DriverType::MySql, DriverType::MariaDb, DriverType::Tidb}) {
        ConnectionConfig c = m_config;
        c.driver = kind;
        c.host = "";
        EXPECT_EQ(error_of([&] { create_driver(c); }), "Database error: host is empty");
        c = m_config;
        c.driver = kind;
        c.username = "";
        EXPECT_EQ(error_of([&] { create_driver(c); }), "Database error: username is empty");
    }
}

TEST_F(MySqlConnect, EmptyPasswordIsSent) {
    MySqlDriver admin = MySqlDriver::connect(m_config);
    const std::string user = "qdb_nopw_" + test::random_suffix();
    admin.execute_query("CREATE USER '" + user + "'@'%'", std::nullopt);
    ConnectionConfig c = m_config;
    c.username = user;
    c.password = "";
    EXPECT_EQ(error_of([&] { MySqlDriver::connect(c).ping(); }), "no error");
    c.password = "x";
    EXPECT_TRUE(error_of([&] { MySqlDriver::connect(c); }).find("1045") != std::string::npos);
    admin.execute_query("DROP USER '" + user + "'@'%'", std::nullopt);
}

// Accounts whose log-in method is none of the three the client allows:
// ed25519, and PAM, which asks the client for the clear-text dialog. PAM's
// first version runs in the server itself: the other one's helper needs a
// server started as root.
TEST_F(MySqlConnect, LoginMethodsOutsideTheListAreRefused) {
    MySqlDriver admin = MySqlDriver::connect(m_config);
    struct Case {
        const char* library;
        const char* server_plugin;
        const char* identified;
    };
    const Case cases[] = {
        {"auth_ed25519", "ed25519", "VIA ed25519 USING PASSWORD('pw')"},
        {"auth_pam_v1", "pam", "VIA pam USING 'quenfeldb-test'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server_plugin);
        const std::string installed =
            cell(admin, std::string("SELECT COUNT(*) FROM information_schema.PLUGINS WHERE "
                                    "PLUGIN_NAME = '") + c.server_plugin + "'");
        if (installed == "0")
            admin.execute_query(std::string("INSTALL SONAME '") + c.library + "'", std::nullopt);
        const std::string user = "qdb_auth_" + test::random_suffix();
        admin.execute_query("CREATE USER '" + user + "'@'%' IDENTIFIED " + c.identified,
                            std::nullopt);
        ConnectionConfig login = m_config;
        login.username = user;
        login.password = "pw";
        EXPECT_EQ(error_of([&] { MySqlDriver::connect(login); }),
                  "Database error: error communicating with database: the server asks for a "
                  "log-in method that this client does not use; it logs in only with "
                  "mysql_native_password,caching_sha2_password,sha256_password");
        admin.execute_query("DROP USER '" + user + "'@'%'", std::nullopt);
    }
}

TEST_F(MySqlConnect, OneIdleConnectionAfterConnectAndDeadOnesReplaced) {
    MySqlDriver d = MySqlDriver::connect(m_config);
    EXPECT_EQ(d.pool()->size(), 1u);
    EXPECT_EQ(d.pool()->idle_count(), 1u);
    const std::string id = cell(d, "SELECT CONNECTION_ID()");
    MySqlDriver::connect(m_config).execute_query("KILL " + id, std::nullopt);
    // The test before hand-out finds the killed connection and opens another.
    EXPECT_NE(cell(d, "SELECT CONNECTION_ID()"), id);
    EXPECT_EQ(d.pool()->size(), 1u);
}

// A server that answers the set-up late (here the session statement, held
// by init_connect for accounts without SUPER), over TLS: the connect ends at
// its bound, not when the answer comes.
TEST_F(MySqlConnect, ASetUpAnsweredLateOverTlsEndsAtTheBound) {
    MySqlDriver admin = MySqlDriver::connect(m_config);
    const std::string user = "qdb_slow_" + test::random_suffix();
    admin.execute_query("CREATE USER '" + user + "'@'%' IDENTIFIED BY 'pw'", std::nullopt);
    admin.execute_query("SET GLOBAL init_connect = 'DO SLEEP(4)'", std::nullopt);
    ConnectionConfig c = m_config;
    c.username = user;
    c.password = "pw";
    c.sslMode = "required";
    PoolSettings settings;
    settings.acquire_timeout = std::chrono::milliseconds(1500);
    const auto asked = std::chrono::steady_clock::now();
    const std::string error = error_of([&] { MySqlDriver::connect(c, settings); });
    const auto took = std::chrono::steady_clock::now() - asked;
    admin.execute_query("SET GLOBAL init_connect = ''", std::nullopt);
    admin.execute_query("DROP USER '" + user + "'@'%'", std::nullopt);
    EXPECT_EQ(error, "Database error: pool timed out while waiting for an open connection");
    EXPECT_LT(took, std::chrono::milliseconds(3500));
}

// The two other kinds hand every operation to the MySQL driver unchanged.
TEST_F(MySqlConnect, MariaDbAndTidbForward) {
    for (DriverType kind : {DriverType::MariaDb, DriverType::Tidb}) {
        ConnectionConfig c = m_config;
        c.driver = kind;
        DriverPtr d = create_driver(c);
        ASSERT_NE(dynamic_cast<MySqlForwardingDriver*>(d.get()), nullptr);
        d->ping();
        test::TestDatabase db(*d);
        db.sql("CREATE TABLE t (id INT PRIMARY KEY, v VARCHAR(5))");
        d->insert_row(db.name(), "t", {{"id", 1}, {"v", "a"}});
        d->insert_row(db.name(), "t", {{"id", 2}, {"v", "b"}});
        d->insert_row(db.name(), "t", {{"id", 3}, {"v", "c"}});
        d->update_row(db.name(), "t", {{"id", 3}}, {{"v", "z"}});
        d->delete_row(db.name(), "t", {{"id", 1}});
        const QueryResult page = d->get_rows(db.name(), "t", 1, 1, {});
        EXPECT_EQ(dump_json(page.rows.at(0)), R"([3,"z"])");
        d->add_column(db.name(), "t", "n", "INT", false, std::string_view("7"));
        d->rename_column(db.name(), "t", "n", "m");
        d->modify_column(db.name(), "t", "m", "BIGINT", true, std::nullopt);
        EXPECT_EQ(d->list_columns(db.name(), "t").at(2).name, "m");
        d->drop_column(db.name(), "t", "m");
        EXPECT_EQ(d->list_tables(db.name()).at(0).name, "t");
        EXPECT_TRUE(d->list_foreign_keys(db.name()).empty());
        EXPECT_TRUE(d->get_table_ddl(db.name(), "t").starts_with("CREATE TABLE `t`"));
        const auto names = d->list_databases();
        EXPECT_NE(std::find(names.begin(), names.end(), "mysql"), names.end());
        EXPECT_EQ(cell(*d, "SELECT 'a' || 'b'"), "\"ab\"");
        EXPECT_EQ(error_of([&] { d->replace_document(db.name(), "t", 1, Json::object()); }),
                  "Invalid input: replace_document is only supported for MongoDB");
    }
}

}  // namespace
}  // namespace qdb
