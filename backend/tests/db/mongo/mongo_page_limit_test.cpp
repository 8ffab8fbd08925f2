// Pages of large documents from a scripted server: a page holds at most the
// page limit of values (the documents as read, and their JSON text), fails
// past it with a text that names the limit, and the program grows by less
// than three times the limit meanwhile. The limit is shrunk to 16 MiB here.
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "call_error.hpp"
#include "db/mongo/mongo.hpp"
#include "scripted_mongo.hpp"

using namespace qdb;
using namespace qdb::test;

namespace {

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kLimit = 16 * kMiB;
// AddressSanitizer keeps freed memory aside for a while: its growth says nothing.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kCountsMemory = false;
#else
constexpr bool kCountsMemory = true;
#endif

// The process's resident bytes now and at its peak since reset_peak().
std::size_t status_bytes(const char* field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::string(field).size())) * 1024;
    return 0;
}
// What earlier cases freed goes back to the system first, or it would hide in the baseline.
void reset_peak() {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
}

enum class Kind { String, Binary };

// A collection of `count` documents {_id, blob} whose blob is `size` bytes,
// `per_batch` documents to each batch; the cursor id is where the next batch starts.
struct LargeDocuments {
    int count;
    std::size_t size;
    Kind kind;
    int per_batch = 4;

    MongoAnswer operator()(const MongoCommand& command) const {
        if (command.name == "find") return batch("firstBatch", 0);
        if (command.name == "getMore") {
            bson_iter_t id;
            if (!bson_iter_init_find(&id, command.doc, "getMore")) return MongoAnswer::never();
            return batch("nextBatch", static_cast<int>(bson_iter_as_int64(&id)));
        }
        if (command.name == "killCursors" || command.name == "ping") return MongoAnswer::of(BCON_NEW("ok", BCON_DOUBLE(1)));
        return MongoAnswer::never();
    }

    MongoAnswer batch(const char* name, int first) const {
        const std::string blob(size, 'x');
        std::vector<mongo::Bson> docs;
        const int end = std::min(count, first + per_batch);
        for (int i = first; i < end; ++i) {
            mongo::Bson doc = mongo::new_bson();
            bson_append_int32(doc.get(), "_id", -1, i);
            if (kind == Kind::String)
                bson_append_utf8(doc.get(), "blob", -1, blob.data(), static_cast<int>(blob.size()));
            else
                bson_append_binary(doc.get(), "blob", -1, BSON_SUBTYPE_BINARY,
                                   reinterpret_cast<const std::uint8_t*>(blob.data()),
                                   static_cast<std::uint32_t>(blob.size()));
            docs.push_back(std::move(doc));
        }
        return MongoAnswer::of(cursor_reply("app.c", name, docs, end < count ? end : 0));
    }
};

// The scripted server in a child process of its own, so that what it builds
// to answer is not counted as the driver's memory. Killed and reaped at the end.
class ServerProcess {
public:
    explicit ServerProcess(const ScriptedMongo::Script& script) {
        int ports[2];
        if (::pipe(ports) != 0) throw std::runtime_error("pipe");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ports[0]);
            ScriptedMongo server(script);
            const std::uint16_t port = server.port();
            if (::write(ports[1], &port, sizeof port) != sizeof port) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(ports[1]);
        if (::read(ports[0], &m_port, sizeof m_port) != sizeof m_port) m_port = 0;
        ::close(ports[0]);
    }
    ~ServerProcess() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;
    std::uint16_t port() const { return m_port; }

private:
    pid_t m_pid = -1;
    std::uint16_t m_port = 0;
};

ConnectionConfig profile(std::uint16_t port) {
    ConnectionConfig c;
    c.id = "mongo-large";
    c.name = "mongo large";
    c.driver = DriverType::MongoDb;
    c.host = "127.0.0.1";
    c.port = port;
    return c;
}

class MongoPageLimit : public ::testing::Test {
protected:
    void SetUp() override { set_mongo_page_value_limit(kLimit); }
    void TearDown() override { set_mongo_page_value_limit(256 * kMiB); }
};

}  // namespace

TEST_F(MongoPageLimit, LargePagesFailAtTheLimitWithinBoundedMemory) {
    const std::string past_limit =
        "Database error: The page holds more than 16 MiB of values, the documents read and their JSON text "
        "counted together; ";
    // A first page read without filters fails in a tab with no filter bar: its text names none.
    const std::string first_page = past_limit + "read fewer values from a query tab";
    const std::string later_page = past_limit + "narrow the filter, or read fewer values from a query tab";
    struct Case {
        const char* what;
        LargeDocuments documents;
        std::uint32_t offset;
        std::string expected;  // the error, or "no error"
    };
    const std::vector<Case> cases = {
        {"30 documents of 1 MiB", {30, kMiB, Kind::String}, 0, first_page},
        {"30 documents of 1 MiB, from the second", {30, kMiB, Kind::String}, 1, later_page},
        // Binary shows as its debug text, about five bytes of text for each byte.
        {"4 documents of 1 MiB of binary", {4, kMiB, Kind::Binary}, 0, first_page},
        {"12 documents of 1 MiB", {12, kMiB, Kind::String}, 0, "no error"},
    };
    for (const Case& c : cases) {
        ServerProcess server(c.documents);
        ASSERT_NE(server.port(), 0);
        MongoDriver driver = MongoDriver::connect(profile(server.port()));
        driver.ping();
        reset_peak();
        const std::size_t before = status_bytes("VmRSS:");
        QueryResult page;
        EXPECT_EQ(error_of([&] { page = driver.get_rows("app", "c", 100, c.offset, {}); }), c.expected) << c.what;
        const std::size_t growth = status_bytes("VmHWM:") - before;
        if (kCountsMemory) {
            EXPECT_LT(growth, 3 * kLimit) << c.what << ": grew by " << growth / kMiB << " MiB";
        }
        if (c.expected == "no error") {
            EXPECT_EQ(page.rows.size(), static_cast<std::size_t>(c.documents.count)) << c.what;
        }
    }
}

// The column sample looks at each document as it comes and keeps none.
TEST_F(MongoPageLimit, ColumnSamplesOfLargeDocumentsKeepNoDocuments) {
    ServerProcess server(LargeDocuments{50, kMiB, Kind::String});
    ASSERT_NE(server.port(), 0);
    MongoDriver driver = MongoDriver::connect(profile(server.port()));
    driver.ping();
    reset_peak();
    const std::size_t before = status_bytes("VmRSS:");
    std::vector<ColumnInfo> columns;
    EXPECT_EQ(error_of([&] { columns = driver.list_columns("app", "c"); }), "no error");
    const std::size_t growth = status_bytes("VmHWM:") - before;
    if (kCountsMemory) {
        EXPECT_LT(growth, 24 * kMiB) << "grew by " << growth / kMiB << " MiB";
    }
    ASSERT_EQ(columns.size(), 2u);
    EXPECT_EQ(columns[1].name, "blob");
}
