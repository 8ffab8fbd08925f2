// update_row of one cell against the MariaDB that QDB_MYSQL_* names, after a
// page of the table was read (as the grid does before an edit): CALLS timed
// calls (default 1000) after a warm-up, ROUNDS times (default 1).
// Prints each round's median and mean wall time a call and the process's
// processor time a call (getrusage, user + system).
// Usage: mysql_edit_bench [CALLS] [ROUNDS]   (servers: scripts/lib/servers.sh)

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/mysql/mysql.hpp"

using namespace qdb;

namespace {

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 1;
    const char* host = std::getenv("QDB_MYSQL_HOST");
    const char* port = std::getenv("QDB_MYSQL_PORT");
    if (!host || !port || calls <= 0) {
        std::fprintf(stderr, "QDB_MYSQL_HOST and QDB_MYSQL_PORT must be set; CALLS above 0\n");
        return 2;
    }
    ConnectionConfig c;
    c.id = c.name = "bench";
    c.driver = DriverType::MySql;
    c.host = host;
    c.port = static_cast<std::uint16_t>(std::atoi(port));
    c.username = std::getenv("QDB_MYSQL_USER") ? std::getenv("QDB_MYSQL_USER") : "root";
    c.password = std::getenv("QDB_MYSQL_PASSWORD") ? std::getenv("QDB_MYSQL_PASSWORD") : "";
    MySqlDriver d = MySqlDriver::connect(c);
    const std::string db = "qdb_edit_bench_" + std::to_string(::getpid());
    d.execute_query("CREATE DATABASE `" + db + "`", std::nullopt);
    d.execute_query("CREATE TABLE t (id INT PRIMARY KEY, v INT, s VARCHAR(40))", db);
    d.execute_query("INSERT INTO t VALUES (1, 0, 'a')", db);
    d.get_rows(db, "t", 100, 0, {});
    for (int i = 0; i < 50; ++i) d.update_row(db, "t", {{"id", 1}}, {{"v", i}});

    for (int r = 0; r < rounds; ++r) {
        std::vector<double> us;
        us.reserve(static_cast<std::size_t>(calls));
        const double cpu0 = cpu_seconds();
        for (int i = 0; i < calls; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            d.update_row(db, "t", {{"id", 1}}, {{"v", i}});
            us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        const double cpu = (cpu_seconds() - cpu0) / calls * 1e6;
        double sum = 0;
        for (double v : us) sum += v;
        std::nth_element(us.begin(), us.begin() + calls / 2, us.end());
        std::printf("median_us %.1f mean_us %.1f cpu_us %.2f\n", us[static_cast<std::size_t>(calls / 2)], sum / calls,
                    cpu);
    }
    d.execute_query("DROP DATABASE `" + db + "`", std::nullopt);
    return 0;
}
