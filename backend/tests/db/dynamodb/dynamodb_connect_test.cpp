// The client made from a profile, and the failure texts of requests that
// reach no DynamoDB: no server needed.
#include "dynamodb_fixture.hpp"

namespace qdb::test {
namespace {

TEST(DynamoDbEndpoint, HostRule) {
    struct Case {
        const char* host;
        std::uint16_t port;
        std::optional<std::string> endpoint;
    };
    const Case cases[] = {
        {"", 8000, std::nullopt},
        {" \t\u3000", 1234, std::nullopt},
        {"amazonaws.com", 0, std::nullopt},
        {"  amazonaws.com ", 0, std::nullopt},
        {"dynamodb.amazonaws.com", 0, "http://dynamodb.amazonaws.com:8000"},
        {"Amazonaws.com", 5, "http://Amazonaws.com:5"},
        {"localhost", 0, "http://localhost:8000"},
        {" localhost ", 4567, "http://localhost:4567"},
        {"https://ddb.example.com:9443/x", 1, "https://ddb.example.com:9443/x"},
        {"http://127.0.0.1:8000", 0, "http://127.0.0.1:8000"},
        {"HTTPS://ddb.example.com", 0, "http://HTTPS://ddb.example.com:8000"},
    };
    for (const Case& c : cases) EXPECT_EQ(dynamodb_endpoint(c.host, c.port), c.endpoint) << "[" << c.host << "]";
}

// The profile's database field carries the region and its connectionString the session token.
// Without an endpoint the address is built from the region.
TEST(DynamoDbConnect, RegionTokenAndAddressFromTheProfile) {
    ConnectionConfig profile = dynamodb_profile("", 0);
    DynamoDbDriver plain = DynamoDbDriver::connect(profile);
    EXPECT_EQ(plain.region(), "us-east-1");
    EXPECT_EQ(plain.url(), "https://dynamodb.us-east-1.amazonaws.com/");
    EXPECT_EQ(plain.session_token(), std::nullopt);

    // An empty region stays empty and isn't replaced by a default, while an empty token counts as
    // no token, so no empty token is passed on.
    profile.database = "";
    profile.connectionString = "";
    EXPECT_EQ(DynamoDbDriver::connect(profile).region(), "");
    EXPECT_EQ(DynamoDbDriver::connect(profile).session_token(), std::nullopt);

    // The token keeps its blanks, unlike the host, which is trimmed. With a host given, the region
    // no longer appears in the address.
    profile.database = "eu-central-1";
    profile.connectionString = " token ";
    profile.host = "localhost";
    DynamoDbDriver local = DynamoDbDriver::connect(profile);
    EXPECT_EQ(local.region(), "eu-central-1");
    EXPECT_EQ(local.session_token(), " token ");
    EXPECT_EQ(local.url(), "http://localhost:8000/");
}

// Each way of failing maps to one fixed text without address or detail. Statements run through
// execute_query put "PartiQL error: " before the same text.
TEST(DynamoDbFailures, ClassTextsOnly) {
    // A blank inside the host makes an address no client can parse.
    EXPECT_EQ(error_of([] { DynamoDbDriver::connect(dynamodb_profile("bad host", 0)).ping(); }),
              "Database error: failed to construct request");
    EXPECT_EQ(error_of([] { DynamoDbDriver::connect(dynamodb_profile("127.0.0.1", closed_port())).ping(); }),
              "Database error: dispatch failure");
    {
        // The peer is declared before the driver in each block, so it outlives the driver that
        // talks to it.
        FakePeer peer(FakePeer::Mode::NotJson);
        auto driver = DynamoDbDriver::connect(dynamodb_profile("127.0.0.1", peer.port()));
        EXPECT_EQ(error_of([&] { driver.list_tables("default"); }), "Database error: response error");
        EXPECT_EQ(error_of([&] { driver.execute_query("SELECT * FROM t", {}); }),
                  "Database error: PartiQL error: response error");
    }
    {
        FakePeer peer(FakePeer::Mode::NotHttp);
        EXPECT_EQ(error_of([&] { DynamoDbDriver::connect(dynamodb_profile("127.0.0.1", peer.port())).ping(); }),
                  "Database error: response error");
    }
    {
        // The answer bound is a shared setting. It is shortened only while this driver is made and
        // put back before the first request, so that later tests keep the usual 30 seconds.
        FakePeer peer(FakePeer::Mode::Silent);
        set_answer_bound(std::chrono::milliseconds(1000));
        auto driver = DynamoDbDriver::connect(dynamodb_profile("127.0.0.1", peer.port()),
                                                    std::chrono::milliseconds(2000), std::chrono::milliseconds(1000));
        set_answer_bound(std::chrono::milliseconds(30'000));
        EXPECT_EQ(error_of([&] { driver.ping(); }), "Database error: request has timed out");
        EXPECT_EQ(error_of([&] { driver.execute_query("SELECT * FROM t", {}); }),
                  "Database error: PartiQL error: request has timed out");
    }
}

// The peer's answer is of no use to the client, but it records the request, so one failing ping
// shows both the error text and the bytes sent.
TEST(DynamoDbFailures, SecretsStayOffTheWireAndOutOfErrors) {
    FakePeer peer(FakePeer::Mode::NotJson);
    ConnectionConfig profile = dynamodb_profile("127.0.0.1", peer.port(), "AKIDVISIBLE");
    profile.password = "the-secret-access-key";
    profile.connectionString = "the-session-token";
    profile.database = "";
    const std::string error = error_of([&] { DynamoDbDriver::connect(profile).ping(); });
    // The search is for a fragment of the key, so a shortened or partly masked key would be caught
    // too.
    EXPECT_EQ(error.find("secret"), std::string::npos);
    EXPECT_EQ(error.find("session-token"), std::string::npos);
    const std::string sent = peer.received();
    EXPECT_EQ(sent.find("the-secret-access-key"), std::string::npos);
    // The key id, the empty region in the scope and the token go as AWS asks.
    EXPECT_NE(sent.find("Credential=AKIDVISIBLE/"), std::string::npos);
    // The scope reads key id, date, region, service, so an empty region leaves two slashes before
    // dynamodb. The token header is among the signed ones.
    EXPECT_NE(sent.find("//dynamodb/aws4_request, SignedHeaders=content-type;host;x-amz-date;x-amz-security-token;"
                        "x-amz-target, Signature="),
              std::string::npos);
    EXPECT_NE(sent.find("X-Amz-Security-Token: the-session-token\r\n"), std::string::npos);
    EXPECT_NE(sent.find("X-Amz-Target: DynamoDB_20120810.ListTables\r\n"), std::string::npos);
    // The blank line ends the headers, so this checks the start of the body: ping asks for a table
    // list limited to one name.
    EXPECT_NE(sent.find("\r\n\r\n{\"Limit\":1}"), std::string::npos);

    // A token with a line break would add a header of its own: refused before sending.
    profile.connectionString = "token\r\nX-Evil: 1";
    // The failure is the one a malformed host gives, raised while the request is being built.
    EXPECT_EQ(error_of([&] { DynamoDbDriver::connect(profile).ping(); }),
              "Database error: failed to construct request");
}

}  // namespace
}  // namespace qdb::test
