// Reads two pages through get_rows from a scripted server in a child
// process: 100,000 documents of about 1 KB (ten batches) and 30 of about
// 2 MB (five batches). Prints the median wall and processor time (of this
// process: the driver, its reply checks and libmongoc's threads) of each.
// Usage: mongo_page_bench [runs] (default 7).
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/mongo/mongo.hpp"
#include "scripted_mongo.hpp"

using namespace qdb;
using namespace qdb::test;

namespace {

// The batches of one collection, built once: batch k answers the find
// (k = 0) or the getMore of cursor id k.
struct Collection {
    std::vector<std::string> batches;

    MongoAnswer operator()(const MongoCommand& command) const {
        if (command.name == "find") return wire(0);
        if (command.name == "getMore") {
            bson_iter_t id;
            if (!bson_iter_init_find(&id, command.doc, "getMore")) return MongoAnswer::never();
            return wire(static_cast<std::size_t>(bson_iter_as_int64(&id)));
        }
        if (command.name == "killCursors" || command.name == "ping") return MongoAnswer::of(BCON_NEW("ok", BCON_DOUBLE(1)));
        return MongoAnswer::never();
    }
    MongoAnswer wire(std::size_t k) const {
        if (k >= batches.size()) return MongoAnswer::never();
        return MongoAnswer::raw(batches[k]);
    }
};

mongo::Bson small_document(int i) {
    mongo::Bson doc = mongo::new_bson();
    bson_t* d = doc.get();
    bson_append_int32(d, "_id", -1, i);
    const std::string name = "customer " + std::to_string(i);
    bson_append_utf8(d, "name", -1, name.data(), static_cast<int>(name.size()));
    bson_append_int64(d, "visits", -1, static_cast<std::int64_t>(i) * 7919);
    bson_append_double(d, "score", -1, i * 0.25 + 0.1);
    bson_append_bool(d, "active", -1, i % 2 == 0);
    bson_append_date_time(d, "joined", -1, 1'700'000'000'000 + static_cast<std::int64_t>(i) * 1000);
    bson_t tags, address;
    bson_append_array_begin(d, "tags", -1, &tags);
    bson_append_utf8(&tags, "0", -1, "red", -1);
    bson_append_utf8(&tags, "1", -1, "green", -1);
    bson_append_int32(&tags, "2", -1, i % 7);
    bson_append_array_end(d, &tags);
    bson_append_document_begin(d, "address", -1, &address);
    bson_append_utf8(&address, "city", -1, "Lisbon", -1);
    bson_append_int32(&address, "zip", -1, 1000 + i % 9000);
    bson_append_document_end(d, &address);
    const std::string note(1024 - 16 - d->len, static_cast<char>('a' + i % 26));
    bson_append_utf8(d, "note", -1, note.data(), static_cast<int>(note.size()));
    return doc;
}

mongo::Bson large_document(int i) {
    mongo::Bson doc = mongo::new_bson();
    bson_append_int32(doc.get(), "_id", -1, i);
    const std::string blob(2 * 1000 * 1000, static_cast<char>('a' + i % 26));
    bson_append_utf8(doc.get(), "blob", -1, blob.data(), static_cast<int>(blob.size()));
    return doc;
}

// OP_MSG of one body section.
std::string op_msg(bson_t* reply) {
    const std::string doc(reinterpret_cast<const char*>(bson_get_data(reply)), reply->len);
    bson_destroy(reply);
    std::string out;
    const auto put = [&](std::int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    put(static_cast<std::int32_t>(16 + 5 + doc.size()));
    put(0);
    put(0);
    put(2013);
    put(0);
    out += '\0';
    out += doc;
    return out;
}

Collection collection(int count, int per_batch, mongo::Bson (*make)(int)) {
    Collection c;
    for (int first = 0; first < count; first += per_batch) {
        std::vector<mongo::Bson> docs;
        const int end = std::min(count, first + per_batch);
        for (int i = first; i < end; ++i) docs.push_back(make(i));
        const std::int64_t next = end < count ? static_cast<std::int64_t>(c.batches.size() + 1) : 0;
        c.batches.push_back(op_msg(cursor_reply("app.c", first == 0 ? "firstBatch" : "nextBatch", docs, next)));
    }
    return c;
}

// The server in a child process, so that its work is not counted.
class ServerProcess {
public:
    explicit ServerProcess(const Collection& data) {
        int ports[2];
        if (::pipe(ports) != 0) throw std::runtime_error("pipe");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(ports[0]);
            ScriptedMongo server(data);
            const std::uint16_t port = server.port();
            if (::write(ports[1], &port, sizeof port) != sizeof port) ::_exit(1);
            for (;;) ::pause();
        }
        ::close(ports[1]);
        if (::read(ports[0], &m_port, sizeof m_port) != sizeof m_port) m_port = 0;
        ::close(ports[0]);
    }
    ~ServerProcess() {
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

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::stoi(argv[1]) : 7;
    set_mongo_page_value_limit(std::size_t{1} << 30);
    struct Page {
        const char* name;
        int count;
        ServerProcess server;
        std::vector<double> wall, cpu;
    };
    Page pages[] = {{"100,000 documents of 1 KB", 100'000, ServerProcess(collection(100'000, 10'000, small_document)), {}, {}},
                    {"30 documents of 2 MB", 30, ServerProcess(collection(30, 7, large_document)), {}, {}}};
    std::vector<std::unique_ptr<MongoDriver>> drivers;
    for (Page& page : pages) {
        ConnectionConfig c;
        c.id = page.name;
        c.name = page.name;
        c.driver = DriverType::MongoDb;
        c.host = "127.0.0.1";
        c.port = page.server.port();
        drivers.push_back(std::make_unique<MongoDriver>(MongoDriver::connect(c)));
        drivers.back()->ping();
    }
    for (int run = 0; run <= runs; ++run) {  // run 0 warms up
        for (std::size_t p = 0; p < std::size(pages); ++p) {
            const double cpu = cpu_seconds();
            const auto start = std::chrono::steady_clock::now();
            const QueryResult rows = drivers[p]->get_rows("app", "c", static_cast<std::uint32_t>(pages[p].count), 0, {});
            const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (rows.rows.size() != static_cast<std::size_t>(pages[p].count)) {
                std::fprintf(stderr, "%s: %zu rows\n", pages[p].name, rows.rows.size());
                return 1;
            }
            if (run == 0) continue;
            pages[p].wall.push_back(wall);
            pages[p].cpu.push_back(cpu_seconds() - cpu);
        }
    }
    for (const Page& page : pages)
        std::printf("%-28s wall %7.3f s  cpu %7.3f s  (median of %d)\n", page.name, median(page.wall),
                    median(page.cpu), runs);
    return 0;
}
