#pragma once
// The MongoDB wire-protocol peer that scripts/test starts (see
// scripts/lib/servers.sh and peer/): a database of its own for each test,
// a plain libmongoc client to seed and read back documents of every BSON
// kind, and the peer's log of the command documents it received.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "call_error.hpp"
#include "db/mongo/mongo.hpp"
#include "db/mongo/mongo_filter.hpp"
#include "mongo_test_util.hpp"

namespace qdb::test {

inline std::string env_or(const char* name, std::string fallback = {}) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

#define QDB_REQUIRE_MONGO() \
    if (::qdb::test::env_or("QDB_MONGO_PORT").empty()) GTEST_SKIP() << "QDB_MONGO_PORT is not set (scripts/test sets it)"

inline std::string dump_rows(const QueryResult& r) { return "[" + r.rows.text() + "]"; }

inline std::string columns_text(const std::vector<ColumnInfo>& columns) {
    std::string out;
    for (const ColumnInfo& c : columns)
        out += c.name + ":" + c.dataType + (c.isNullable ? "?" : "") + (c.isPrimaryKey ? "*" : "") + " ";
    return out;
}

// A profile of fields for the peer: its SCRAM user, whose name and password
// hold URI-reserved characters, or no user at all.
inline ConnectionConfig peer_profile(bool with_user = true) {
    ConnectionConfig c;
    c.id = "mongo-test";
    c.name = "mongo test";
    c.driver = DriverType::MongoDb;
    c.host = env_or("QDB_MONGO_HOST", "127.0.0.1");
    c.port = static_cast<std::uint16_t>(std::stoi(env_or("QDB_MONGO_PORT", "0")));
    if (with_user) {
        c.username = env_or("QDB_MONGO_USER");
        c.password = env_or("QDB_MONGO_PASSWORD");
    }
    return c;
}

inline std::string peer_uri() {
    return "mongodb://" + env_or("QDB_MONGO_HOST", "127.0.0.1") + ":" + env_or("QDB_MONGO_PORT", "0");
}

inline std::string random_suffix() {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    return std::to_string(random() % 1'000'000'000'000ULL);
}

// The peer's log: one JSON line per command, {"op", "db", "command"} with
// the command in canonical extended JSON ({"$numberLong": "1"}).
inline std::vector<Json> logged_commands(const std::string& db, const std::string& name) {
    std::ifstream in(env_or("QDB_MONGO_LOG"));
    std::vector<Json> out;
    for (std::string line; std::getline(in, line);) {
        const Json entry = Json::parse(line, nullptr, false);
        if (entry.is_discarded() || entry.value("db", "") != db) continue;
        const Json& command = entry["command"];
        if (!command.empty() && command.begin().key() == name) out.push_back(command);
    }
    return out;
}

// What `command` logged, without the members every driver adds ($db, lsid...).
inline Json without_envelope(Json command) {
    for (const char* name : {"$db", "lsid", "$readPreference", "$clusterTime"}) command.erase(name);
    return command;
}

struct ClientDeleter {
    void operator()(mongoc_client_t* c) const noexcept { mongoc_client_destroy(c); }
};

// A database of the test's own, dropped afterwards, with the driver and a
// plain client beside it.
class MongoPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        QDB_REQUIRE_MONGO();
        m_db = "qdbt_" + random_suffix();
        m_driver.emplace(MongoDriver::connect(peer_profile()));
        mongoc_init();
        m_client.reset(mongoc_client_new(peer_uri().c_str()));
        ASSERT_TRUE(m_client);
    }
    void TearDown() override {
        if (!m_client) return;
        mongoc_database_t* db = mongoc_client_get_database(m_client.get(), m_db.c_str());
        mongoc_database_drop(db, nullptr);
        mongoc_database_destroy(db);
    }

    MongoDriver& driver() { return *m_driver; }
    const std::string& db() const { return m_db; }
    QueryResult run(const std::string& query) { return m_driver->execute_query(query, m_db); }

    // Inserts documents written in canonical or relaxed extended JSON, kinds as given.
    void seed(const std::string& collection, const std::vector<std::string>& documents) {
        mongoc_collection_t* c = mongoc_client_get_collection(m_client.get(), m_db.c_str(), collection.c_str());
        for (const std::string& text : documents) {
            const mongo::Bson doc = bson_from_json(text);
            bson_error_t error;
            const bool ok = mongoc_collection_insert_one(c, doc.get(), nullptr, nullptr, &error);
            EXPECT_TRUE(ok) << error.message;
        }
        mongoc_collection_destroy(c);
    }

    // The stored documents matching `filter`, in canonical extended JSON, in "_id" order.
    std::vector<std::string> stored(const std::string& collection, const std::string& filter = "{}") {
        mongoc_collection_t* c = mongoc_client_get_collection(m_client.get(), m_db.c_str(), collection.c_str());
        const mongo::Bson query = bson_from_json(filter);
        const mongo::Bson opts = bson_from_json(R"({"sort": {"_id": 1}})");
        mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(c, query.get(), opts.get(), nullptr);
        std::vector<std::string> out;
        const bson_t* doc;
        while (mongoc_cursor_next(cursor, &doc)) out.push_back(canonical(*doc));
        mongoc_cursor_destroy(cursor);
        mongoc_collection_destroy(c);
        return out;
    }

    std::vector<Json> logged(const std::string& name) { return logged_commands(m_db, name); }

    std::string m_db;
    std::optional<MongoDriver> m_driver;
    std::unique_ptr<mongoc_client_t, ClientDeleter> m_client;
};

}  // namespace qdb::test
