// Connection set-up: failure texts, session settings, TLS modes, and the
// environment variables the profile overrides.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "db/postgres/cockroachdb.hpp"
#include "postgres_fixture.hpp"

// Declared at global scope because inside the namespace it would name a different variable; the
// spawn test below copies the inherited environment from it.
extern char** environ;

namespace qdb::test {
namespace {

// Binding to port 0 lets the kernel pick a free port, and getsockname then reads back which one it
// was. The socket never listens, so a later connect to that port is refused at once.
std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);  // nothing listens there now
    // The kernel reports the port in network byte order, while the configuration takes it in host
    // order.
    return ntohs(address.sin_port);
}

// Returns the first row as an array of its cells. A result without rows throws from at(0), which
// fails the calling test.
Json one_row(PostgresDriver& driver, const std::string& sql) {
    return driver.execute_query(sql, std::nullopt).rows.at(0);
}

TEST(PgConnect, WrongPasswordIsTheServersRefusal) {
    QDB_REQUIRE_POSTGRES();
    auto config = pg_config();
    config.password = "wrong";
    const auto error = error_of([&] { PostgresDriver::connect(config); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->display(), "Database error: error returned from database: password "
                                "authentication failed for user \"" + config.username + "\"");
    // Starting again from a fresh configuration restores the right password, so the second refusal
    // can only concern the database.
    config = pg_config();
    config.database = "no_such_database";
    const auto missing = error_of([&] { PostgresDriver::connect(config); });
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->display(), "Database error: error returned from database: database "
                                  "\"no_such_database\" does not exist");
}

// No server is needed, so there is no skip guard. A refused connection is retried until the
// acquire timeout runs out, and the caller then sees the pool's timeout text, not the refusal.
TEST(PgConnect, ClosedPortRetriesUntilThePoolGivesUp) {
    auto config = pg_config();
    config.host = "127.0.0.1";
    config.port = closed_port();
    PoolSettings quick;
    quick.acquire_timeout = std::chrono::milliseconds(400);
    const auto start = std::chrono::steady_clock::now();
    const auto error = error_of([&] { PostgresDriver::connect(config, quick); });
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->display(), "Database error: pool timed out while waiting for an open connection");
    // The lower bound sits 50 ms under the 400 ms wait to allow for timer slack; returning sooner
    // would mean that the first refusal ended the attempt. The upper bound shows that the
    // shortened timeout was used.
    EXPECT_GE(took, std::chrono::milliseconds(350));
    EXPECT_LT(took, std::chrono::seconds(5));
}

// A full server (SQLSTATE 53300, here a role's connection limit) is waited
// for: the connect succeeds once a slot frees within the wait.
TEST(PgConnect, FullServerIsRetriedWithinTheWait) {
    QDB_REQUIRE_POSTGRES();
    auto admin = PostgresDriver::connect(pg_config());
    const std::string role = "qdb_limited_" + random_suffix();
    // The limit works because a role created this way is no superuser; PostgreSQL does not apply
    // connection limits to superusers.
    admin.execute_query("CREATE ROLE " + role + " LOGIN PASSWORD 'limited' CONNECTION LIMIT 1", std::nullopt);
    auto config = pg_config();
    config.username = role;
    config.password = "limited";
    PoolSettings quick;
    quick.acquire_timeout = std::chrono::milliseconds(1500);
    {
        // Held in an optional so that the role's only slot can be given back at a chosen moment,
        // before the scope ends.
        auto holder = std::make_optional(PostgresDriver::connect(config, quick));
        const auto full = error_of([&] { PostgresDriver::connect(config, quick); });
        ASSERT_TRUE(full);
        EXPECT_EQ(full->display(), "Database error: pool timed out while waiting for an open connection");

        // Connecting blocks while it retries, so it runs on its own thread and leaves this one
        // free to release the slot.
        auto later = std::async(std::launch::async, [&] { return PostgresDriver::connect(config, quick); });
        // The pause gives the other thread time to meet the full server first. Of its 1500 ms wait
        // about 1200 ms remain for a retry after the slot is freed.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.reset();
        // get() rethrows whatever the connect threw, so a timeout there fails the test.
        auto connected = later.get();
        EXPECT_EQ(one_row(connected, "SELECT current_user"), Json::array({role}));
    }
    admin.execute_query("DROP ROLE " + role, std::nullopt);
}

// A server that cannot take connections yet (SQLSTATE 57P03: a standby
// without hot standby) is waited for, and connect succeeds once it can.
TEST(PgConnect, ServerNotYetAcceptingIsWaitedFor) {
    QDB_REQUIRE_POSTGRES();
    const std::string port = env_or("QDB_PG_STANDBY_PORT");
    const std::string promote = env_or("QDB_PG_STANDBY_PROMOTE");
    // Both settings are needed: the port to reach the standby, and the path of the file whose
    // creation has it promoted.
    if (port.empty() || promote.empty()) GTEST_SKIP() << "no standby server";
    auto config = pg_config();
    config.port = static_cast<std::uint16_t>(std::stoi(port));
    PoolSettings quick;
    quick.acquire_timeout = std::chrono::milliseconds(800);
    // This short attempt must fail before the promotion is asked for; otherwise the later success
    // would not show that connect waited.
    const auto refused = error_of([&] { PostgresDriver::connect(config, quick); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->display(), "Database error: pool timed out while waiting for an open connection");

    // Promotion takes a while, so this wait is much longer than the one that is meant to expire.
    PoolSettings patient;
    patient.acquire_timeout = std::chrono::seconds(20);
    auto later = std::async(std::launch::async, [&] { return PostgresDriver::connect(config, patient); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before the wait for the connection begins.
    std::ofstream{promote} << "now\n";
    auto connected = later.get();
    // False means that the server has left recovery, so the session belongs to the promoted
    // server.
    EXPECT_EQ(one_row(connected, "SELECT pg_is_in_recovery()"), Json::array({false}));
}

// The kernel accepts the connection, nobody ever answers the log-in.
TEST(PgConnect, ServerThatNeverAnswersTimesOut) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Listening is enough for the kernel to complete TCP handshakes; since accept is never called,
    // the client's log-in request stays unread. Unlike with a closed port, the time limit has to
    // interrupt a connection attempt that is still pending.
    ASSERT_EQ(::listen(fd, 4), 0);
    socklen_t size = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    auto config = pg_config();
    config.host = "127.0.0.1";
    config.port = ntohs(address.sin_port);
    PoolSettings quick;
    quick.acquire_timeout = std::chrono::milliseconds(1000);
    const auto error = error_of([&] { PostgresDriver::connect(config, quick); });
    ::close(fd);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->display(), "Database error: pool timed out while waiting for an open connection");
}

// The .invalid domain is reserved and never resolves, so this needs no server. Only the start of
// the message is compared because the rest is the resolver's wording, which differs between
// systems. The exact prefix also tells this failure from a pool timeout.
TEST(PgConnect, UnresolvableHostIsACommunicationError) {
    auto config = pg_config();
    config.host = "no-such-host.invalid";
    const auto error = error_of([&] { PostgresDriver::connect(config); });
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->message().starts_with("error communicating with database: "))
        << error->message();
}

// libpq would log in as the operating system's user for an empty user name,
// and at the local socket for an empty host.
TEST(PgConnect, EmptyHostOrUserNameNeverConnects) {
    QDB_REQUIRE_POSTGRES();
    // Both drivers have a connect of their own, so each is wrapped in the same signature and put
    // through the same checks. The wrapper drops the driver that a successful connect would
    // return.
    const std::function<void(const ConnectionConfig&)> kinds[] = {
        [](const ConnectionConfig& c) { PostgresDriver::connect(c); },
        [](const ConnectionConfig& c) { CockroachDbDriver::connect(c); },
    };
    for (const auto& connect : kinds) {
        auto config = pg_config();
        config.host = "";
        auto error = error_of([&] { connect(config); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->display(), "Database error: host is empty");
        // The configuration is rebuilt so that the host is valid again and only the user name is
        // empty.
        config = pg_config();
        config.username = "";
        error = error_of([&] { connect(config); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->display(), "Database error: username is empty");
    }
}

TEST(PgConnect, SessionsRunWithTheFixedSettings) {
    QDB_REQUIRE_POSTGRES();
    auto config = pg_config();
    auto driver = PostgresDriver::connect(config);
    // Connecting opens one session right away, before any query has asked for one.
    EXPECT_EQ(driver.open_connections(), 1u);
    // The settings are read back from the server, so they are what the session really runs with.
    // The application name is empty here because this profile sets none.
    EXPECT_EQ(one_row(driver, "SELECT current_setting('TimeZone'), current_setting('DateStyle'), "
                              "current_database(), current_setting('application_name'), "
                              "current_setting('extra_float_digits'), current_setting('client_encoding')"),
              Json::array({"UTC", "ISO, MDY", "postgres", "", "2", "UTF8"}));
    driver.ping();

    config.database = "template1";
    config.appName = "quenfeldb tests";
    auto named = PostgresDriver::connect(config);
    // Reading the server's activity view for this very session shows that the name was sent at
    // log-in.
    EXPECT_EQ(one_row(named, "SELECT current_database(), application_name FROM pg_stat_activity "
                             "WHERE pid = pg_backend_pid()"),
              Json::array({"template1", "quenfeldb tests"}));
}

TEST(PgConnect, TlsModes) {
    QDB_REQUIRE_POSTGRES();
    // Connects with the given mode and asks the server whether this session is encrypted, so the
    // answer does not rest on what the client believes. A failed connect throws out of the lambda,
    // which the refusal checks below catch with error_of.
    const auto connect_with = [](std::optional<std::string> mode, std::string host) {
        auto config = pg_config();
        config.sslMode = std::move(mode);
        config.host = std::move(host);
        auto driver = PostgresDriver::connect(config);
        return one_row(driver, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()")[0].get<bool>();
    };
    const std::string tls_text = "error occurred while attempting to establish a TLS connection: ";
    // Without a trusted root the verifying modes refuse the server's certificate.
    ::unsetenv("PGSSLROOTCERT");
    const auto untrusted = error_of([&] { connect_with("verify-ca", "127.0.0.1"); });
    ASSERT_TRUE(untrusted);
    EXPECT_TRUE(untrusted->message().starts_with(tls_text)) << untrusted->message();

    ::setenv("PGSSLROOTCERT", env_or("QDB_PG_SSLROOTCERT").c_str(), 1);
    // An absent mode and an empty one are separate cases, hence the optional.
    struct Case {
        std::optional<std::string> mode;
        const char* host;
        bool tls;
    };
    // Spellings differ in case, in hyphen or underscore, and in aliases such as "required". An
    // absent or empty mode behaves like "prefer" and ends up encrypted because the server offers
    // TLS. "allow" tries without TLS first, and as the server accepts that, the session stays in
    // the clear. The full checks use localhost, the name in the certificate.
    const Case cases[] = {
        {std::nullopt, "127.0.0.1", true},     {"prefer", "127.0.0.1", true},
        {"Prefer", "127.0.0.1", true},         {"preferred", "127.0.0.1", true},
        {"", "127.0.0.1", true},               {"disable", "127.0.0.1", false},
        {"DISABLED", "127.0.0.1", false},      {"allow", "127.0.0.1", false},
        {"require", "127.0.0.1", true},        {"required", "127.0.0.1", true},
        {"verify-ca", "127.0.0.1", true},      {"verify_ca", "127.0.0.1", true},
        {"verify-full", "localhost", true},    {"verify_full", "localhost", true},
        {"verify_identity", "localhost", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode.value_or("(absent)"));
        EXPECT_EQ(connect_with(c.mode, c.host), c.tls);
    }
    // The certificate names localhost, not the address: each spelling of the
    // full check makes it.
    for (const char* mode : {"verify-full", "verify_full", "verify_identity", " VERIFY-FULL"}) {
        // The root is trusted at this point, and verify-ca passed for this same address above. A
        // spelling that was wrongly reduced to verify-ca would therefore connect, and the
        // assertion would catch it.
        const auto wrong_name = error_of([&] { connect_with(mode, "127.0.0.1"); });
        ASSERT_TRUE(wrong_name) << mode;
        EXPECT_TRUE(wrong_name->message().starts_with(tls_text)) << wrong_name->message();
    }
    ::unsetenv("PGSSLROOTCERT");
    const auto bogus = error_of([&] { connect_with("bogus", "127.0.0.1"); });
    ASSERT_TRUE(bogus);
    // An unknown mode is reported as bad input, not as a database error, and does not fall back to
    // a default mode.
    EXPECT_EQ(bogus->kind(), DbError::Kind::InvalidInput);
    EXPECT_TRUE(bogus->display().starts_with("Invalid input: sslMode \"bogus\" is not a TLS mode; accepted"))
        << bogus->display();
}

// The standby runs without TLS: every spelling of "require" must fail there
// at once instead of logging in (or waiting for a log-in) in the clear.
TEST(PgConnect, RequiredTlsAgainstAServerWithoutIt) {
    QDB_REQUIRE_POSTGRES();
    const std::string port = env_or("QDB_PG_STANDBY_PORT");
    if (port.empty()) GTEST_SKIP() << "no standby server";
    auto config = pg_config();
    config.port = static_cast<std::uint16_t>(std::stoi(port));
    PoolSettings quick;
    // If the missing TLS were treated as a passing condition and retried, this wait would run out
    // and give the pool's timeout text; the exact text below rules that out.
    quick.acquire_timeout = std::chrono::milliseconds(800);
    // Surrounding spaces, a trailing newline and capitals must not turn the mode into a weaker
    // one.
    for (const char* mode : {"require", "required", "REQUIRE", " require", "Required\n"}) {
        config.sslMode = mode;
        const auto error = error_of([&] { PostgresDriver::connect(config, quick); });
        ASSERT_TRUE(error) << mode;
        EXPECT_EQ(error->display(), "Database error: error occurred while attempting to establish a "
                                    "TLS connection: server does not support SSL, but SSL was required")
            << mode;
    }
}

// The variables libpq would read for what the profile leaves empty are set
// in a child process before it starts; the profile's values must still rule.
TEST(PgEnvironment, ProfileValuesReplaceTheClientEnvironment) {
    QDB_REQUIRE_POSTGRES();
    const std::string passfile = ::testing::TempDir() + "qdb_pgpass";
    {
        std::ofstream out(passfile);
        // The four wildcards match any host, port, database and user, so libpq would find this
        // password for whatever connection it makes. It ignores a password file that group or
        // others can access, hence the mode set next.
        out << "*:*:*:*:" << env_or("QDB_PG_PASSWORD") << "\n";
    }
    ::chmod(passfile.c_str(), 0600);
    // These come before the inherited variables so that a look-up taking the first match finds
    // them even when a name occurs twice. The host address, database and TLS mode would each break
    // or change the connection if they were used, while both password sources hold the right
    // password.
    std::vector<std::string> settings{"QDB_PG_ENV_CHILD=1",
                                      "PGPASSWORD=" + env_or("QDB_PG_PASSWORD"),
                                      "PGPASSFILE=" + passfile,
                                      "PGHOSTADDR=192.0.2.1",
                                      "PGDATABASE=no_such_database",
                                      "PGSSLMODE=verify-full",
                                      "PGAPPNAME=from-environment"};
    for (char** e = environ; *e; ++e) settings.emplace_back(*e);
    // The pointers refer to the strings' own storage, so they are collected only once the vector
    // has stopped growing; adding another string could move them all.
    std::vector<char*> envp;
    for (auto& s : settings) envp.push_back(s.data());
    // The environment block, like argv, must end with a null pointer.
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe";
    // The child runs this same test program, narrowed to the one test that looks at the prepared
    // environment.
    std::string filter = "--gtest_filter=PgEnvironment.Child";
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns an error number instead of setting errno, so 0 is its only success
    // value.
    ASSERT_EQ(::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, envp.data()), 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal counts as a failure too, since WIFEXITED is then false.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child test failed";
}

// In an ordinary run the marker variable is absent and this test skips; its checks make sense only
// in the environment prepared by the parent test.
TEST(PgEnvironment, Child) {
    if (env_or("QDB_PG_ENV_CHILD").empty()) GTEST_SKIP() << "run by ProfileValuesReplaceTheClientEnvironment";
    auto config = pg_config();
    auto driver = PostgresDriver::connect(config);
    // The database is the profile's, not the one in PGDATABASE, and connecting at all shows that
    // the host address was not taken over. The application name does come from the environment,
    // because the profile leaves it empty.
    EXPECT_EQ(one_row(driver, "SELECT current_database(), ssl, application_name FROM pg_stat_ssl "
                              "JOIN pg_stat_activity USING (pid) WHERE pid = pg_backend_pid()"),
              Json::array({"postgres", true, "from-environment"}));
    // Both PGPASSWORD and the password file hold the correct password, so a log-in that succeeded
    // now would show that one of them had been used.
    config.password.clear();
    const auto error = error_of([&] { PostgresDriver::connect(config); });
    ASSERT_TRUE(error) << "an empty password was filled in from the environment";
}

}  // namespace
}  // namespace qdb::test
