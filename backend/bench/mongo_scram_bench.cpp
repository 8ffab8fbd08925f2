// What libmongoc's SCRAM proof costs here, per iteration: a scripted server
// names the count, and the log-in's wall and processor time is measured up
// to the server's refusal of the proof. The driver refuses counts whose
// proof would outlast the connect bound (mongo_scram_count.cpp).
// mongo_scram_bench [iterations]
#include <bson/bson.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "commands/driver_factory.hpp"
#include "scripted_mongo.hpp"

using namespace qdb;
using namespace qdb::test;

namespace {

std::string payload_text(const bson_t& doc) {
    bson_iter_t iter;
    if (!bson_iter_init_find(&iter, &doc, "payload")) return {};
    if (BSON_ITER_HOLDS_UTF8(&iter)) return bson_iter_utf8(&iter, nullptr);
    bson_subtype_t subtype;
    std::uint32_t len = 0;
    const std::uint8_t* data = nullptr;
    if (BSON_ITER_HOLDS_BINARY(&iter)) bson_iter_binary(&iter, &subtype, &len, &data);
    return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string count = argc > 1 ? argv[1] : "1000000";
    // Salts of the sizes each mechanism takes: 16 bytes for SHA-1, 28 for SHA-256.
    const struct {
        const char* mechanism;
        const char* salt;
    } kinds[] = {{"SCRAM-SHA-1", "AQEBAQEBAQEBAQEBAQEBAQ=="}, {"SCRAM-SHA-256", "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ=="}};
    for (const auto& kind : kinds) {
        ScriptedMongo server([&](const MongoCommand& command) {
            if (command.name != "saslStart")
                return MongoAnswer::of(BCON_NEW("ok", BCON_DOUBLE(0), "errmsg", BCON_UTF8("Authentication failed."),
                                                "code", BCON_INT32(18)));
            const std::string first = payload_text(*command.doc);
            const std::string reply =
                "r=" + first.substr(first.find("r=") + 2) + "c2VydmVy,s=" + kind.salt + ",i=" + count;
            return MongoAnswer::of(BCON_NEW("conversationId", BCON_INT32(1), "done", BCON_BOOL(false), "payload",
                                            BCON_BIN(BSON_SUBTYPE_BINARY,
                                                     reinterpret_cast<const std::uint8_t*>(reply.data()),
                                                     static_cast<std::uint32_t>(reply.size())),
                                            "ok", BCON_DOUBLE(1)));
        });
        ConnectionConfig profile;
        profile.id = "scram-bench";
        profile.name = "scram bench";
        profile.driver = DriverType::MongoDb;
        profile.connectionString = "mongodb://someone:secret@127.0.0.1:" + std::to_string(server.port()) +
                                   "/?authMechanism=" + kind.mechanism;
        DriverPtr driver = create_driver(profile);
        const auto start = std::chrono::steady_clock::now();
        const double cpu = cpu_seconds();
        std::string error = "no error";
        try {
            driver->ping();
        } catch (const DbError& e) {
            error = e.display();
        }
        const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
        std::printf("%s, %s iterations: %.3f s wall, %.3f s processor (%s)\n", kind.mechanism, count.c_str(),
                    wall.count(), cpu_seconds() - cpu, error.c_str());
    }
}
