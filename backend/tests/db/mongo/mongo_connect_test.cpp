// Connecting to the peer: log-in, the application name, the default database.
#include <thread>

#include "commands/driver_factory.hpp"
#include "mongo_fixture.hpp"

using namespace qdb;
using namespace qdb::test;

class MongoConnect : public MongoPeerTest {};

namespace {

// The log-in conversations the peer saw after the first `before`.
std::vector<Json> sasl_starts(std::size_t before) {
    std::vector<Json> all = logged_commands("admin", "saslStart");
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end()};
}

}  // namespace

// The user name and password hold a blank, '@', ':', '/', '#', '?', '[', ']'
// and '%': they reach the server intact through the percent-encoded text.
TEST_F(MongoConnect, FieldsWithReservedCharactersLogIn) {
    const std::size_t before = logged_commands("admin", "saslStart").size();
    DriverPtr driver = create_driver(peer_profile());
    EXPECT_NO_THROW(driver->ping());
    const auto starts = sasl_starts(before);
    ASSERT_FALSE(starts.empty());
    EXPECT_EQ(starts.back()["mechanism"], "SCRAM-SHA-256");
}

TEST_F(MongoConnect, WrongPasswordIsRefusedAtTheFirstOperation) {
    ConnectionConfig wrong = peer_profile();
    wrong.password += "x";
    DriverPtr driver = create_driver(wrong);  // nothing is contacted yet
    EXPECT_EQ(error_of([&] { driver->ping(); }), "Database error: Authentication failed.");
    EXPECT_EQ(error_of([&] { driver->list_databases(); }), "Database error: Authentication failed.");
}

TEST_F(MongoConnect, WithoutUserNoLogIn) {
    ConnectionConfig anonymous = peer_profile(false);
    anonymous.password = "unused";
    EXPECT_NO_THROW(MongoDriver::connect(anonymous).ping());
}

TEST_F(MongoConnect, UnreachableServerFailsAtPing) {
    ConnectionConfig nowhere = peer_profile(false);
    nowhere.connectionString = "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=200";
    DriverPtr driver = create_driver(nowhere);
    const std::string error = error_of([&] { driver->ping(); });
    EXPECT_TRUE(error.starts_with("Database error: No suitable servers found")) << error;
}

// The handshake names the program, whatever the text asked for.
TEST_F(MongoConnect, ApplicationNameReplacesTheTextsOwn) {
    ConnectionConfig profile = peer_profile(false);
    profile.connectionString = peer_uri() + "/?appname=Other";
    MongoDriver driver = MongoDriver::connect(profile);
    const std::size_t before = logged_commands("admin", "isMaster").size() + logged_commands("admin", "hello").size();
    driver.ping();
    std::vector<Json> hellos = logged_commands("admin", "isMaster");
    const auto more = logged_commands("admin", "hello");
    hellos.insert(hellos.end(), more.begin(), more.end());
    ASSERT_GT(hellos.size(), before);
    const auto name_of = [](const Json& hello) {
        const Json& client = hello.contains("client") ? hello["client"] : Json::object();
        return client.contains("application") ? client["application"].value("name", "") : std::string();
    };
    int named = 0;
    for (const Json& hello : hellos) {
        named += name_of(hello) == "QuenfelDb" ? 1 : 0;
        EXPECT_NE(name_of(hello), "Other");
    }
    EXPECT_GT(named, 0);
}

// The profile's database is where commands go without a database of their
// own, in place of the text's; the log-in stays where the text put it (its
// database, or admin).
TEST_F(MongoConnect, ProfileDatabaseIsTheDefault) {
    ConnectionConfig profile = peer_profile(false);
    profile.connectionString = "mongodb://" + mongo::percent_encode_userinfo(env_or("QDB_MONGO_USER")) + ":" +
                               mongo::percent_encode_userinfo(env_or("QDB_MONGO_PASSWORD")) + "@" +
                               peer_uri().substr(10) + "/elsewhere";
    profile.database = db();
    MongoDriver driver = MongoDriver::connect(profile);
    EXPECT_EQ(driver.default_database(), db());
    EXPECT_NO_THROW(driver.ping());
    driver.execute_query(R"({"insert": "c", "documents": [{"a": 1}]})", std::nullopt);
    EXPECT_EQ(stored("c").size(), 1u);
    EXPECT_FALSE(logged_commands("elsewhere", "saslStart").empty());
    EXPECT_TRUE(logged_commands(db(), "saslStart").empty());

    ConnectionConfig fields = peer_profile();
    fields.database = db();
    const std::size_t before = logged_commands("admin", "saslStart").size();
    EXPECT_NO_THROW(MongoDriver::connect(fields).ping());
    EXPECT_GT(logged_commands("admin", "saslStart").size(), before);
    EXPECT_TRUE(logged_commands(db(), "saslStart").empty());

    ConnectionConfig none = peer_profile();
    EXPECT_EQ(error_of([&] { MongoDriver::connect(none).execute_query(R"({"find": "c"})", std::nullopt); }),
              "Invalid input: No database specified");
}

// One pool serves operations running at once on several threads.
TEST_F(MongoConnect, ConcurrentOperationsShareThePool) {
    seed("c", {R"({"_id": 1})", R"({"_id": 2})"});
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                try {
                    if (driver().get_rows(db(), "c", 10, 0, {}).rows.size() != 2) ++failures;
                    driver().ping();
                } catch (const DbError&) {
                    ++failures;
                }
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
}
