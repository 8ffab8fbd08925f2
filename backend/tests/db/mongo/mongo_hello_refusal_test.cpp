// A connect whose server answers every hello, or the log-in, with what the
// driver refuses: it fails with the refusal's own words, once libmongoc's
// server selection (shortened here to 1 s) gives up on a server whose every
// connection failed, or at once for a SCRAM proof no bound could stop once
// libmongoc computes it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <regex>
#include <string>

#include "call_error.hpp"
#include "commands/driver_factory.hpp"
#include "mongo_wire.hpp"
#include "scripted_mongo.hpp"

using namespace qdb;
using namespace qdb::test;
using namespace qdb::test::wire;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kRefused = "Database error: Malformed reply from the server: ";

ConnectionConfig profile_of(const std::string& text) {
    ConnectionConfig c;
    c.id = "mongo-hello-refusal";
    c.name = "mongo hello refusal";
    c.driver = DriverType::MongoDb;
    c.connectionString = text;
    return c;
}

std::string address(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A standalone's hello.
bson_t* standalone_hello() {
    return BCON_NEW("ismaster", BCON_BOOL(true), "isWritablePrimary", BCON_BOOL(true), "maxWireVersion", BCON_INT32(8),
                    "minWireVersion", BCON_INT32(0), "maxBsonObjectSize", BCON_INT32(16777216), "maxMessageSizeBytes",
                    BCON_INT32(48000000), "maxWriteBatchSize", BCON_INT32(100000), "ok", BCON_DOUBLE(1));
}

// The hello of a replica set's primary at `port`, listing `others` more members after itself.
bson_t* set_hello(std::uint16_t port, const std::vector<std::string>& others) {
    const std::string me = address(port);
    bson_t* reply = BCON_NEW("ismaster", BCON_BOOL(true), "isWritablePrimary", BCON_BOOL(true), "setName",
                             BCON_UTF8("rs0"), "me", BCON_UTF8(me.c_str()), "primary", BCON_UTF8(me.c_str()),
                             "setVersion", BCON_INT32(1), "maxWireVersion", BCON_INT32(8), "minWireVersion",
                             BCON_INT32(0), "ok", BCON_DOUBLE(1));
    bson_t hosts;
    bson_append_array_begin(reply, "hosts", -1, &hosts);
    bson_append_utf8(&hosts, "0", -1, me.c_str(), -1);
    for (std::size_t i = 0; i < others.size(); ++i)
        bson_append_utf8(&hosts, std::to_string(i + 1).c_str(), -1, others[i].c_str(), -1);
    bson_append_array_end(reply, &hosts);
    return reply;
}

// `count` members that refuse connections at once.
std::vector<std::string> nowhere(int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back("127.0.0.2:" + std::to_string(20000 + i));
    return names;
}

int threads() {
    int n = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

struct HelloCase {
    const char* name;
    std::function<std::string(std::uint16_t port)> hello;  // every hello's answer, a document's bytes
    bool replica_set;                                  // the connection text names the set
    const char* error;  // the ping's error, after "Malformed reply from the server: "; none: it succeeds
};

std::ostream& operator<<(std::ostream& out, const HelloCase& c) { return out << c.name; }

const HelloCase kHelloCases[] = {
    {"CompressorOfANumber",
     [](auto) {
         bson_t* hello = standalone_hello();
         BCON_APPEND(hello, "compression", "[", BCON_INT32(1), "]");
         return bytes_of(hello);
     },
     false, "a hello whose compression holds other than names"},
    {"MemberOfANumber",
     [](std::uint16_t port) {
         const std::string me = address(port);
         return bytes_of(BCON_NEW("ismaster", BCON_BOOL(true), "setName", BCON_UTF8("rs0"), "me",
                                  BCON_UTF8(me.c_str()), "hosts", "[", BCON_UTF8(me.c_str()), BCON_INT32(5), "]",
                                  "maxWireVersion", BCON_INT32(8), "minWireVersion", BCON_INT32(0), "ok",
                                  BCON_DOUBLE(1)));
     },
     true, "a hello whose hosts holds other than names"},
    {"TwoThousandMembers", [](std::uint16_t port) { return bytes_of(set_hello(port, nowhere(1999))); }, true,
     "a hello naming 2000 replica-set members, more than the 50 a replica set can have"},
    {"FiftyMembers", [](std::uint16_t port) { return bytes_of(set_hello(port, nowhere(49))); }, true, nullptr},
    {"ShortHelloWithACompressorOfANumber",
     [](auto) { return bytes_of(BCON_NEW("ok", BCON_DOUBLE(1), "compression", "[", BCON_INT32(1), "]")); }, false,
     "a hello whose compression holds other than names"},
};

class MongoHelloRefusal : public ::testing::TestWithParam<HelloCase> {};

}  // namespace

TEST_P(MongoHelloRefusal, ConnectFailsInTheRefusalsWords) {
    const HelloCase& c = GetParam();
    ScriptedMongo server([](const MongoCommand&) { return MongoAnswer::of(BCON_NEW("ok", BCON_DOUBLE(1))); });
    server.script_hellos([&](const MongoCommand&, int) -> std::optional<MongoAnswer> {
        MongoAnswer answer;
        answer.answers = true;
        answer.body = c.hello(server.port());
        return answer;
    });
    const std::string text = "mongodb://" + address(server.port()) + "/?serverSelectionTimeoutMS=1000" +
                             (c.replica_set ? "&replicaSet=rs0" : "");
    const int before = threads();
    const auto start = Clock::now();
    {
        DriverPtr driver = create_driver(profile_of(text));
        const std::string error = error_of([&] { driver->ping(); });
        EXPECT_EQ(error, c.error ? kRefused + c.error : "no error");
        EXPECT_LT(Clock::now() - start, 5s);
        // A monitor for the seed and one per member at most, each with a connection of its own.
        EXPECT_LT(threads() - before, 120);
    }
}

INSTANTIATE_TEST_SUITE_P(Hellos, MongoHelloRefusal, ::testing::ValuesIn(kHelloCases),
                         [](const auto& row) { return std::string(row.param.name); });

// A primary whose every hello names a new set of silent members in place of
// the last (10 members, checked every 500 ms): libmongoc removes the old
// ones, and their monitors, stuck in a handshake no one answers, end at once
// instead of at connectTimeoutMS, so the threads do not pile up.
TEST(MongoMemberChurn, MonitorsOfRemovedMembersEndAtOnce) {
    std::vector<std::unique_ptr<ScriptedMongo>> silent;
    std::vector<std::string> groups[2];
    for (int i = 0; i < 20; ++i) {
        silent.push_back(std::make_unique<ScriptedMongo>([](const MongoCommand&) { return MongoAnswer::never(); }, false));
        groups[i % 2].push_back(address(silent.back()->port()));
    }
    ScriptedMongo primary([](const MongoCommand&) { return MongoAnswer::of(BCON_NEW("ok", BCON_DOUBLE(1))); });
    primary.script_hellos([&](const MongoCommand&, int nth) -> std::optional<MongoAnswer> {
        return MongoAnswer::of(set_hello(primary.port(), groups[nth % 2]));
    });
    const int before = threads();
    DriverPtr driver = create_driver(
        profile_of("mongodb://" + address(primary.port()) + "/?replicaSet=rs0&heartbeatFrequencyMS=500"));
    const auto end = Clock::now() + 6s;
    int most = 0;
    while (Clock::now() < end) {
        EXPECT_EQ(error_of([&] { driver->ping(); }), "no error");
        most = std::max(most, threads() - before);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(primary.received("isMaster") + primary.received("hello"), 8);
    // The primary's monitor, ten members' and a few more.
    EXPECT_LT(most, 50);
    driver->interrupt();  // as disconnect does: the members' monitors still stuck end too
}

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

// The server-first message answering the client-first one in `request`,
// with iteration count `count` and a salt of the 28 bytes SCRAM-SHA-256 takes.
std::string server_first(const std::string& client_first, const std::string& count) {
    const auto r = client_first.find("r=");
    return "r=" + client_first.substr(r + 2) + "c2VydmVy,s=AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQ==,i=" + count;
}

bson_t* sasl_reply(const std::string& message) {
    return BCON_NEW("conversationId", BCON_INT32(1), "done", BCON_BOOL(false), "payload",
                    BCON_BIN(BSON_SUBTYPE_BINARY, reinterpret_cast<const std::uint8_t*>(message.data()),
                             static_cast<std::uint32_t>(message.size())),
                    "ok", BCON_DOUBLE(1));
}

struct LogIn {
    std::string error;
    Clock::duration took;
    int sasl_starts;
};

// A SCRAM-SHA-256 log-in to a server that names `count` iterations, in the
// hello's speculative log-in or in answer to saslStart, and refuses the proof.
LogIn log_in(const std::string& count, bool speculative) {
    ScriptedMongo server([&](const MongoCommand& command) {
        if (command.name == "saslStart")
            return MongoAnswer::of(sasl_reply(server_first(payload_text(*command.doc), count)));
        return MongoAnswer::of(BCON_NEW("ok", BCON_DOUBLE(0), "errmsg", BCON_UTF8("Authentication failed."), "code",
                                        BCON_INT32(18)));
    });
    // A 4.4 server answers the hello's speculative log-in in the hello itself.
    server.script_hellos([&](const MongoCommand& hello, int) -> std::optional<MongoAnswer> {
        bson_iter_t iter;
        bson_t* reply = standalone_hello();
        if (speculative && bson_iter_init_find(&iter, hello.doc, "speculativeAuthenticate") &&
            BSON_ITER_HOLDS_DOCUMENT(&iter)) {
            std::uint32_t len = 0;
            const std::uint8_t* data = nullptr;
            bson_iter_document(&iter, &len, &data);
            bson_t asked;
            bson_init_static(&asked, data, len);
            bson_t* answer = sasl_reply(server_first(payload_text(asked), count));
            bson_append_document(reply, "speculativeAuthenticate", -1, answer);
            bson_destroy(answer);
        }
        return MongoAnswer::of(reply);
    });
    DriverPtr driver =
        create_driver(profile_of("mongodb://someone:secret@" + address(server.port()) + "/?authMechanism=SCRAM-SHA-256"));
    const auto start = Clock::now();
    LogIn result;
    result.error = error_of([&] { driver->ping(); });
    result.took = Clock::now() - start;
    result.sasl_starts = server.received("saslStart");
    return result;
}

// The refusal of `count`, whatever the bound this machine measured.
bool refuses(const std::string& error, const std::string& count) {
    static const std::regex shape("Database error: The server asks for a SCRAM iteration count of ([0-9]+), more "
                                  "than the [0-9]+ whose proof this client computes within its 30 s connect bound");
    std::smatch match;
    return std::regex_match(error, match, shape) && match[1] == count;
}

}  // namespace

// Counts whose proof would outlast the connect bound on any machine this
// runs on: 100,000,000, and 99,999,999,999, which libmongoc cuts to 1,215,752,191.
TEST(MongoLogInRefusal, ACountWhoseProofOutlastsTheBoundIsRefusedAtOnce) {
    for (const bool speculative : {false, true}) {
        for (const std::string count : {"100000000", "2147483647", "99999999999", "27000001"}) {
            const LogIn result = log_in(count, speculative);
            EXPECT_TRUE(refuses(result.error, count))
                << result.error << ": " << count << (speculative ? " in the hello" : " to saslStart");
            EXPECT_LT(result.took, 5s) << count;
            // Refused where it came: no saslStart follows a refused speculative log-in.
            EXPECT_EQ(result.sasl_starts, speculative ? 0 : 1) << count;
        }
    }
}

// The bound is this machine's: a count whose proof takes some 45 s here, as
// libmongoc's own proof of a smaller one measures it, is refused at once; one
// of some 2 s is proved, and the server's refusal of the proof is the error.
TEST(MongoLogInRefusal, TheBoundIsWhatThisMachineProvesWithinIt) {
    constexpr std::uint64_t kSample = 200'000;
    Clock::duration fastest = Clock::duration::max();
    for (int run = 0; run < 2; ++run) {
        const LogIn sample = log_in(std::to_string(kSample), false);
        ASSERT_EQ(sample.error, "Database error: Authentication failed.");
        fastest = std::min(fastest, sample.took);
    }
    const double rate = static_cast<double>(kSample) / std::chrono::duration<double>(fastest).count();
    const auto count_of = [&](double seconds) {
        return std::to_string(static_cast<std::uint64_t>(std::min(rate * seconds, 2147483647.0)));
    };
    const std::string over = count_of(45);
    const LogIn refused = log_in(over, false);
    EXPECT_TRUE(refuses(refused.error, over)) << refused.error << " (" << rate << " iterations a second here)";
    EXPECT_LT(refused.took, 5s);
    const LogIn proved = log_in(count_of(2), true);
    EXPECT_EQ(proved.error, "Database error: Authentication failed.") << rate << " iterations a second here";
}
