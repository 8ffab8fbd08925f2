// Connecting to the three real servers, and to peers that are not Redis.
#include <chrono>

#include "commands/driver_factory.hpp"
#include "redis_fixture.hpp"

using namespace qdb;
using namespace qdb::test;
using namespace std::chrono_literals;

class RedisConnect : public ::testing::Test {
protected:
    void SetUp() override {
        QDB_REQUIRE_REDIS();
        trust_test_ca();
    }
};

namespace {

std::string both_failed(const std::string& plain, const std::string& tls) {
    return "Database error: Redis connection failed. Plain (redis://): Redis connection failed: " + plain + " (" +
           plain + "). TLS (rediss://): Redis connection failed: " + tls + " (" + tls + ")";
}

}  // namespace

TEST_F(RedisConnect, PlainServerThroughTheFactory) {
    DriverPtr driver = create_driver(plain_profile());
    EXPECT_NO_THROW(driver->ping());
    // Nothing is contacted before the first operation.
    DriverPtr nowhere = create_driver(redis_profile(1));
    EXPECT_NE(error_of([&] { nowhere->ping(); }).find("Connection refused"), std::string::npos);
}

TEST_F(RedisConnect, PasswordServerWithProfilePasswordOrAclUser) {
    EXPECT_NO_THROW(RedisDriver::connect(auth_profile()).ping());
    // The ACL password holds a blank, '@', ':' and '/': they travel encoded in the URL.
    RedisDriver driver = RedisDriver::connect(redis_profile(env_port("QDB_REDIS_AUTH_PORT"), env_or("QDB_REDIS_ACL_USER"),
                                                            env_or("QDB_REDIS_ACL_PASSWORD"), "5"));
    EXPECT_NO_THROW(driver.ping());
    EXPECT_EQ(dump_rows(driver.execute_query("ACL WHOAMI", std::nullopt)), R"([["qdb-user"]])");
    EXPECT_NE(dump_rows(driver.execute_query("CLIENT INFO", std::nullopt)).find(" db=5 "), std::string::npos);
}

// A plain server that answered PING and then refused the password is the
// server that was meant: its refusal is the answer, without a TLS attempt.
TEST_F(RedisConnect, WrongOrMissingPassword) {
    RecordingRelay relay(env_port("QDB_REDIS_AUTH_PORT"));
    ConnectionConfig wrong = auth_profile();
    wrong.port = relay.port();
    wrong.password = "not the password";
    const std::string wrongpass = "WRONGPASS invalid username-password pair or user is disabled.";
    EXPECT_EQ(error_of([&] { RedisDriver::connect(wrong).ping(); }),
              "Database error: Redis connection failed: " + wrongpass + " (" + wrongpass + ")");
    EXPECT_EQ(relay.sent().size(), 1u);

    ConnectionConfig none = auth_profile();
    none.password.clear();
    EXPECT_EQ(error_of([&] { RedisDriver::connect(none).ping(); }), "Database error: NOAUTH Authentication required.");
    none.database = "2";  // SELECT is refused too
    EXPECT_EQ(error_of([&] { RedisDriver::connect(none).ping(); }),
              "Database error: Redis connection failed: NOAUTH Authentication required. (NOAUTH Authentication required.)");
}

TEST_F(RedisConnect, TlsOnlyServerAfterAPlainAttempt) {
    ConnectionConfig profile = tls_profile();
    profile.database = "3";
    RedisDriver driver = RedisDriver::connect(profile);
    EXPECT_NO_THROW(driver.ping());
    EXPECT_NE(dump_rows(driver.execute_query("CLIENT INFO", std::nullopt)).find(" db=3 "), std::string::npos);
}

// The plain attempt fails on a TLS-only port and the TLS server then refuses
// the password: both failures are told, the plain one first.
TEST_F(RedisConnect, TlsServerThatRefusesThePassword) {
    ConnectionConfig wrong = tls_profile();
    wrong.password = "not the password";
    const std::string error = error_of([&] { RedisDriver::connect(wrong).ping(); });
    // The port closes or resets the plain line, as the timing falls.
    const std::string wrongpass = "WRONGPASS invalid username-password pair or user is disabled.";
    EXPECT_TRUE(error == both_failed("Connection closed by the server", wrongpass) ||
                error == both_failed("Connection reset by peer", wrongpass))
        << error;
}

// The password goes out only inside TLS: the plain attempt sends PING and
// nothing else before the TLS-only port drops it.
TEST_F(RedisConnect, PasswordNeverReachesATlsPortInClear) {
    RecordingRelay relay(env_port("QDB_REDIS_TLS_PORT"));
    ConnectionConfig profile = tls_profile();
    profile.port = relay.port();
    for (const char* user : {"", "default"}) {
        profile.username = user;
        EXPECT_NO_THROW(RedisDriver::connect(profile).ping());
    }
    const auto sent = relay.sent();
    ASSERT_EQ(sent.size(), 4u);
    for (std::size_t plain : {0u, 2u}) {
        EXPECT_EQ(sent[plain], "*1\r\n$4\r\nPING\r\n");
        ASSERT_FALSE(sent[plain + 1].empty());
        EXPECT_EQ(sent[plain + 1][0], '\x16');  // a TLS handshake record
    }
    for (const auto& bytes : sent) EXPECT_EQ(bytes.find(env_or("QDB_REDIS_PASSWORD")), std::string::npos);
}

TEST_F(RedisConnect, RedissAddressUsesTlsOnly) {
    RecordingRelay relay(env_port("QDB_REDIS_TLS_PORT"));
    ConnectionConfig profile = tls_profile();
    profile.connectionString = "rediss://:" + env_or("QDB_REDIS_PASSWORD") + "@localhost:" + std::to_string(relay.port());
    EXPECT_NO_THROW(RedisDriver::connect(profile).ping());
    const auto sent = relay.sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], '\x16');

    // A plain Redis port waits for the end of a line that a TLS handshake
    // never sends: the one attempt ends at its bound, and its text stands alone.
    profile.connectionString = "rediss://localhost:" + env_or("QDB_REDIS_PORT");
    EXPECT_EQ(error_of([&] { RedisDriver::connect(profile, 500ms).ping(); }),
              "Database error: Redis connection failed: No answer within 500 ms (No answer within 500 ms)");
}

TEST_F(RedisConnect, CertificateIsCheckedForHostAndIssuer) {
    ConnectionConfig by_address = tls_profile();
    by_address.host = "127.0.0.1";  // the certificate names only localhost
    const std::string mismatch = error_of([&] { RedisDriver::connect(by_address).ping(); });
    EXPECT_NE(mismatch.find("TLS (rediss://): Redis connection failed: TLS error: certificate verify failed (IP address mismatch)"),
              std::string::npos)
        << mismatch;

    ::unsetenv("SSL_CERT_FILE");  // the system's roots do not know the test CA
    const std::string untrusted = error_of([&] { RedisDriver::connect(tls_profile()).ping(); });
    EXPECT_NE(untrusted.find("TLS error: certificate verify failed (self-signed certificate in certificate chain)"),
              std::string::npos)
        << untrusted;
    trust_test_ca();
    EXPECT_NO_THROW(RedisDriver::connect(tls_profile()).ping());
}

// A host that accepts TCP and never answers fails within the bound of each
// attempt instead of hanging the command.
TEST_F(RedisConnect, SilentHostFailsWithinTheBound) {
    FakePeer silent(FakePeer::Mode::Silent);
    RedisDriver driver = RedisDriver::connect(redis_profile(silent.port(), "", "secret"), 300ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of([&] { driver.ping(); }), both_failed("No answer within 300 ms", "No answer within 300 ms"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(RedisConnect, PeerThatIsNotRedis) {
    FakePeer other(FakePeer::Mode::Garbage);
    const std::string error = error_of([&] { RedisDriver::connect(redis_profile(other.port())).ping(); });
    const std::string plain = "Protocol error: unexpected byte 0x48 where a reply begins";
    EXPECT_EQ(error.rfind("Database error: Redis connection failed. Plain (redis://): Redis connection failed: " + plain +
                              " (" + plain + "). TLS (rediss://): Redis connection failed: ",
                          0),
              0u)
        << error;
}
