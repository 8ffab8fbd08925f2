// Short SQL Server calls through the driver against the scripted TDS peer:
// N pings, then N execute_query of SELECT 1, each timed alone. Prints the
// median wall and processor time (the whole process's, every thread's) of
// one call of each kind, in microseconds. The same source builds against
// older trees, to compare. Usage: sqlserver_calls_bench HOST PORT USER [N]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/sqlserver/sqlserver.hpp"

namespace {

double process_cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void measure(const char* what, int n, const std::function<void()>& call) {
    std::vector<double> wall;
    std::vector<double> cpu;
    wall.reserve(static_cast<std::size_t>(n));
    cpu.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const double cpu_before = process_cpu_us();
        const auto before = std::chrono::steady_clock::now();
        call();
        const auto after = std::chrono::steady_clock::now();
        cpu.push_back(process_cpu_us() - cpu_before);
        wall.push_back(std::chrono::duration<double, std::micro>(after - before).count());
    }
    std::printf("%s wall_us %.1f cpu_us %.1f\n", what, median(wall), median(cpu));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s HOST PORT USER [N]\n", argv[0]);
        return 2;
    }
    const int n = argc > 4 ? std::atoi(argv[4]) : 1000;
    qdb::ConnectionConfig config;
    config.id = "bench";
    config.name = "bench";
    config.driver = qdb::DriverType::SqlServer;
    config.host = argv[1];
    config.port = static_cast<std::uint16_t>(std::atoi(argv[2]));
    config.username = argv[3];
    config.password = "pw";
    try {
        auto driver = qdb::SqlServerDriver::connect(config);
        // Once unmeasured: every client the calls take is open.
        for (int i = 0; i < 20; ++i) driver->ping();
        measure("ping", n, [&] { driver->ping(); });
        measure("select1", n, [&] {
            if (driver->execute_query("SELECT 1", std::nullopt).rows.size() != 1) throw std::runtime_error("no row");
        });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
