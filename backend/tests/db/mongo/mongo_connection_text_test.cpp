// The connection text of a profile and the refusals of a bad one: no server needed.
#include <gtest/gtest.h>

#include "commands/driver_factory.hpp"
#include "db/mongo/mongo.hpp"

using namespace qdb;

namespace {

ConnectionConfig profile(std::string user, std::string password, std::optional<std::string> text = std::nullopt) {
    ConnectionConfig c;
    c.driver = DriverType::MongoDb;
    c.host = "db.example";
    c.port = 27017;
    c.username = std::move(user);
    c.password = std::move(password);
    c.connectionString = std::move(text);
    return c;
}

std::string error_of(const ConnectionConfig& config) {
    try {
        create_driver(config);
    } catch (const DbError& e) {
        return e.display();
    }
    return "no error";
}

}  // namespace

TEST(MongoConnectionText, FromTheProfile) {
    const std::pair<ConnectionConfig, std::string> cases[] = {
        {profile("", ""), "mongodb://db.example:27017"},
        {profile("", "secret"), "mongodb://db.example:27017"},  // no user, no password
        {profile("ann", ""), "mongodb://ann:@db.example:27017"},
        {profile("a@b:c/d", "p w#%?[]!$&"), "mongodb://a%40b%3Ac%2Fd:p%20w%23%25%3F%5B%5D!$&@db.example:27017"},
        {profile("ann", "x", " \t\u3000"), "mongodb://ann:x@db.example:27017"},
        {profile("ann", "x", ""), "mongodb://ann:x@db.example:27017"},
        {profile("ann", "x", " mongodb://h:1/shop "), " mongodb://h:1/shop "},
    };
    for (const auto& [config, text] : cases) EXPECT_EQ(mongo_connection_text(config), text) << text;
}

TEST(MongoConnectionText, TextsTheClientRefuses) {
    EXPECT_EQ(error_of(profile("", "", "http://h")),
              "Database error: Invalid URI Schema, expecting 'mongodb://' or 'mongodb+srv://'");
    EXPECT_EQ(error_of(profile("", "", "mongodb://h/?notAnOption=1&ssl=maybe")).substr(0, 15), "Database error:");
    EXPECT_EQ(error_of(profile("", "", std::string("mongodb://h\0x", 13))),
              "Invalid input: Connection string contains illegal character '\\0'");
    // The text goes to the parser as stored, blanks around it too.
    EXPECT_EQ(error_of(profile("", "", " mongodb://h")),
              "Database error: Invalid URI Schema, expecting 'mongodb://' or 'mongodb+srv://'");
    // An unreachable address is no error until the first operation.
    EXPECT_EQ(error_of(profile("", "", "mongodb://127.0.0.1:1/?serverSelectionTimeoutMS=100")), "no error");
}

// Some of the parser's messages quote the text or the password: never the secret.
TEST(MongoConnectionText, RefusalsDoNotShowThePassword) {
    const std::string cases[] = {
        "mongodb://ann:se/cr@t@h:1",
        "mongodb://ann:se:cret@h:1",
        "mongodb://ann:se%zzcret@h:1",
        "mongodb://ann:secret@h:1/?authMechanism=MONGODB-X509",
        "mongodb://ann:secret@[::1/",
        "mongodb://ann:secret@h:99999",
    };
    for (const std::string& text : cases) {
        const std::string error = error_of(profile("", "", text));
        EXPECT_TRUE(error.starts_with("Database error: ")) << text << " -> " << error;
        EXPECT_EQ(error.find("secret"), std::string::npos) << text << " -> " << error;
        EXPECT_EQ(error.find("se/cr@t"), std::string::npos) << text << " -> " << error;
        EXPECT_EQ(error.find("cr@t"), std::string::npos) << text << " -> " << error;
        EXPECT_EQ(error.find("cret"), std::string::npos) << text << " -> " << error;
    }
    EXPECT_EQ(error_of(profile("", "", "mongodb://ann:se:cret@h:1")),
              "Database error: Password \"*****\" must not have unescaped chars. Percent-encode username and "
              "password according to RFC 3986");
    const std::string fields = error_of(profile("ann", "se cret", "mongodb://ann:se cret@h"));
    EXPECT_EQ(fields.find("se cret"), std::string::npos) << fields;
}
