// execute_query of SELECT 1, and a 100-row page (get_rows), each right after
// a query tab's statement, through the PostgreSQL driver: median wall time
// of each call and the process's processor time over all of them.
// Reads QDB_PG_HOST, QDB_PG_PORT, QDB_PG_USER, QDB_PG_PASSWORD; argument: calls (1000).
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "db/postgres/postgres.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A variable that is set but empty counts as unset, so QDB_PG_PORT="" still gives "5432" and not
// an empty text that std::stoi in main would throw on.
std::string env(const char* name, const char* fallback = "") {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// Sums user and system time over all threads of this process. The server runs as a process of its
// own, so its work is not in the figure.
double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The units differ: wall_us holds one sample per call in microseconds, while cpu is a running sum
// in seconds that print divides by the number of samples.
struct Figures {
    std::vector<double> wall_us;
    double cpu = 0;
};

template <class F>
void timed(Figures& figures, F&& call) {
    // Processor time is read outside the wall clock's span, so the cost of getrusage does not add
    // to the wall figure.
    const double cpu = cpu_seconds();
    const auto start = Clock::now();
    call();
    figures.wall_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    figures.cpu += cpu_seconds() - cpu;
}

// Sorts the samples in place, which loses their call order, and needs at least one. With 1000
// samples it prints entries 500 and 900, counted from zero.
void print(const char* name, Figures& figures) {
    std::sort(figures.wall_us.begin(), figures.wall_us.end());
    std::printf("%-28s median %8.1f us  p90 %8.1f us  process cpu %6.1f us/call\n", name,
                figures.wall_us[figures.wall_us.size() / 2], figures.wall_us[figures.wall_us.size() * 9 / 10],
                figures.cpu * 1e6 / static_cast<double>(figures.wall_us.size()));
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
    qdb::ConnectionConfig config;
    config.id = config.name = "bench";
    config.driver = qdb::DriverType::Postgres;
    config.host = env("QDB_PG_HOST", "127.0.0.1");
    config.port = static_cast<std::uint16_t>(std::stoi(env("QDB_PG_PORT", "5432")));
    config.username = env("QDB_PG_USER", "postgres");
    config.password = env("QDB_PG_PASSWORD");
    auto driver = qdb::PostgresDriver::connect(config);
    // A run that ended in std::abort never reaches the final DROP, so its table may still be
    // there.
    driver.execute_query("DROP TABLE IF EXISTS public.qdb_after_query", std::nullopt);
    driver.execute_query("CREATE TABLE public.qdb_after_query (id int PRIMARY KEY, t text, n numeric(12,3), "
                         "at timestamptz, raw bytea, doc jsonb)",
                         std::nullopt);
    // Exactly 100 rows, to fill the one page read below. Row 2 holds 'text 2', 3.000, a time two
    // minutes past the base, 16 bytes and {"g": 2}.
    driver.execute_query("INSERT INTO public.qdb_after_query SELECT g, 'text ' || g, g * 1.5, "
                         "'2024-01-02 03:04:05+00'::timestamptz + g * interval '1 minute', "
                         "decode(md5(g::text), 'hex'), jsonb_build_object('g', g) FROM generate_series(1, 100) g",
                         std::nullopt);
    Figures select_one, page;
    for (int i = 0; i < calls; ++i) {
        driver.execute_query("SET work_mem = '8MB'", std::nullopt);  // the user's statement
        timed(select_one, [&] { driver.execute_query("SELECT 1", std::nullopt); });
        // Repeated because SELECT 1 has run since the first SET, and the page too must come right
        // after a user's statement. Both SETs stay outside the timed calls.
        driver.execute_query("SET work_mem = '8MB'", std::nullopt);
        timed(page, [&] {
            // The result is a temporary inside the timed call, so freeing its rows is measured
            // too.
            if (driver.get_rows("public", "qdb_after_query", 100, 0, {}).rows.size() != 100) std::abort();
        });
    }
    driver.execute_query("DROP TABLE public.qdb_after_query", std::nullopt);
    print("execute_query SELECT 1", select_one);
    print("get_rows 100 rows", page);
}
