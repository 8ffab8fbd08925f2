// Run by mongo_symbol_test.cpp against a copy of libmongoc that hides one of
// the functions the driver needs: a MongoDB connect to a scripted replica
// set, twice, and SQLite in between, each line what it gave.
// mongo_symbol_probe SQLITE-FILE
#include <cstdio>
#include <iostream>

#include "commands/driver_factory.hpp"
#include "db/error.hpp"
#include "scripted_mongo.hpp"

using namespace qdb;

namespace {

std::string mongo_round(std::uint16_t port) {
    try {
        ConnectionConfig profile;
        profile.driver = DriverType::MongoDb;
        profile.connectionString = "mongodb://127.0.0.1:" + std::to_string(port) + "/app?replicaSet=rs0";
        DriverPtr driver = create_driver(profile);
        driver->ping();
        return "mongo: answered";
    } catch (const DbError& e) {
        return "mongo: " + e.display();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    test::ScriptedMongo server([](const test::MongoCommand&) {
        return test::MongoAnswer::of(BCON_NEW("ok", BCON_DOUBLE(1)));
    });
    server.act_as_replica_set();
    std::cout << mongo_round(server.port()) << std::endl;
    try {
        ConnectionConfig profile;
        profile.driver = DriverType::Sqlite;
        profile.filePath = argv[1];
        DriverPtr driver = create_driver(profile);
        std::cout << "sqlite: " << driver->execute_query("SELECT 6 * 7", std::nullopt).rows.text() << std::endl;
    } catch (const DbError& e) {
        std::cout << "sqlite: " << e.display() << std::endl;
    }
    std::cout << mongo_round(server.port()) << std::endl;
    return 0;
}
