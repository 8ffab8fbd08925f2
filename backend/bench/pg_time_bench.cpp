// Reads one result through the PostgreSQL driver's execute_query several
// times and prints the processor time of each read (libpq's parse and the
// conversion into the answer's rows) and the least of them. The server is
// the one of QDB_PG_HOST, QDB_PG_PORT, QDB_PG_USER and QDB_PG_PASSWORD.
// Usage: pg_time_bench QUERY [runs] (runs: 5)

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "db/postgres/postgres.hpp"

namespace {

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: pg_time_bench QUERY [runs]\n");
        return 2;
    }
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    qdb::ConnectionConfig config;
    config.id = config.name = "bench";
    config.driver = qdb::DriverType::Postgres;
    config.host = env("QDB_PG_HOST");
    config.port = static_cast<std::uint16_t>(std::atoi(env("QDB_PG_PORT").c_str()));
    config.username = env("QDB_PG_USER");
    config.password = env("QDB_PG_PASSWORD");
    config.sslMode = "disable";
    try {
        auto driver = qdb::PostgresDriver::connect(config);
        double least = 1e9;
        for (int run = 1; run <= runs; ++run) {
            const double before = cpu_seconds();
            const auto result = driver.execute_query(argv[1], std::nullopt);
            const double spent = cpu_seconds() - before;
            least = std::min(least, spent);
            std::printf("run %d: %zu rows, %.1f MiB of rows, %.3f s processor time\n", run, result.rows.size(),
                        static_cast<double>(result.rows.text_size()) / 1048576.0, spent);
        }
        std::printf("least processor time of %d runs: %.3f s\n", runs, least);
    } catch (const qdb::DbError& error) {
        std::fprintf(stderr, "%s\n", error.display().c_str());
        return 1;
    }
    return 0;
}
