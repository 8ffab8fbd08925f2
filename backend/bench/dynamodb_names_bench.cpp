// A page of items whose attribute names collide under a fixed hash
// (std::hash, as names were once looked up by) beside one of as many
// ordinary names, both stored in DynamoDB Local and read through get_rows.
// Prints the median processor time of each page and their ratio: names a
// table stores must not make its page cost more (target: within 2x).
// Usage: build/backend/bench/dynamodb_names_bench   (QDB_DYNAMODB_HOST and
// QDB_DYNAMODB_PORT of a running DynamoDB Local; see dynamodb_names_bench.sh)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <malloc.h>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "db/dynamodb/dynamodb.hpp"
#include "db/dynamodb/dynamodb_client.hpp"

namespace {

// Printable names of `length` bytes from counter `n` on; with `colliding`,
// only those whose hash falls in the first 256 of every table of up to
// 2^16 slots (about 256 tries a name).
std::vector<std::string> names(std::size_t count, std::size_t length, std::uint64_t salt, bool colliding) {
    std::vector<std::string> out;
    std::string name(length, 'a');
    for (std::uint64_t n = salt << 33; out.size() < count; n += colliding ? 1 : 257) {
        std::uint64_t digits = n;
        for (std::size_t i = 0; i < length; ++i, digits /= 26) name[length - 1 - i] = static_cast<char>('a' + digits % 26);
        if (!colliding || (std::hash<std::string_view>{}(name) & 0xFFFF) < 256) out.push_back(name);
    }
    return out;
}

double thread_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Case {
    const char* what;
    int items;
    std::size_t names_each;
    std::size_t length;
};

}  // namespace

int main() {
    mallopt(M_TOP_PAD, 256 * 1024 * 1024);  // as the program runs (app/run.cpp)
    const char* host = std::getenv("QDB_DYNAMODB_HOST");
    const char* port = std::getenv("QDB_DYNAMODB_PORT");
    if (!host || !port) {
        std::fprintf(stderr, "QDB_DYNAMODB_HOST and QDB_DYNAMODB_PORT name the DynamoDB Local server\n");
        return 1;
    }
    const std::string key = "bench" + std::to_string(std::random_device{}());
    qdb::ConnectionConfig profile;
    profile.id = profile.name = "bench";
    profile.driver = qdb::DriverType::DynamoDb;
    profile.host = host;
    profile.port = static_cast<std::uint16_t>(std::atoi(port));
    profile.username = key;
    profile.password = "bench";
    qdb::DynamoDbDriver driver = qdb::DynamoDbDriver::connect(profile);
    const qdb::dynamodb::Client admin(
        {"us-east-1", {key, "bench", {}}, "http://" + std::string(host) + ":" + port, {}});

    // Items stay under the service's 400 KB: 16-byte names 10,000 an item, 7-byte ones 40,000.
    const Case cases[] = {{"4 items x 10,000 names of 16 bytes", 4, 10'000, 16},
                          {"1 item x 40,000 names of 7 bytes", 1, 40'000, 7}};
    std::printf("%-36s %14s %14s %8s\n", "page", "colliding cpu s", "ordinary cpu s", "ratio");
    int table_number = 0;
    for (const Case& c : cases) {
        double medians[2] = {};
        for (const bool colliding : {true, false}) {
            const std::string table = "names" + std::to_string(table_number++);
            admin.call("CreateTable", qdb::Json{{"TableName", table},
                                                {"BillingMode", "PAY_PER_REQUEST"},
                                                {"AttributeDefinitions", {{{"AttributeName", "pk"}, {"AttributeType", "S"}}}},
                                                {"KeySchema", {{{"AttributeName", "pk"}, {"KeyType", "HASH"}}}}});
            for (int item = 0; item < c.items; ++item) {
                qdb::Json attributes{{"pk", {{"S", "item" + std::to_string(item)}}}};
                auto& members = attributes.get_ref<qdb::Json::object_t&>();
                for (const std::string& name : names(c.names_each, c.length, item + 1, colliding))
                    members.emplace_back(name, qdb::Json{{"N", "1"}});
                admin.call("PutItem", qdb::Json{{"TableName", table}, {"Item", std::move(attributes)}});
            }
            std::vector<double> runs;
            for (int run = 0; run < 6; ++run) {
                const double start = thread_seconds();
                const qdb::QueryResult page = driver.get_rows("default", table, 100, 0, {});
                if (run > 0) runs.push_back(thread_seconds() - start);  // the first warms the heap
                if (page.columns.size() != c.items * c.names_each + 1) {
                    std::fprintf(stderr, "%s: %zu columns\n", table.c_str(), page.columns.size());
                    return 1;
                }
            }
            std::sort(runs.begin(), runs.end());
            medians[colliding ? 0 : 1] = runs[runs.size() / 2];
        }
        std::printf("%-36s %14.3f %14.3f %8.1f\n", c.what, medians[0], medians[1], medians[0] / medians[1]);
    }
}
