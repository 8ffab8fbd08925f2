// Grid calls through the PostgreSQL driver. `after-query CALLS`: update_row,
// a 100-row page and SELECT 1, each right after a query tab's SET, median
// wall and processor time a call. `read ROWS`: execute_query of ROWS rows
// and get_rows of a ROWS-row page of bench_rows (pg_rows.sh), for callgrind.
// `edits CALLS [KIND]`: update_row, insert_row, a 100-row page and SELECT 1
// on a table without triggers, on one keyed by citext and on one keyed by
// an enum, one call of each in turn on a pool of one connection: median
// wall, processor and server backend processor time a call (pg_edits.sh);
// with KIND (update, insert, page, select, citext-update, citext-insert,
// citext-page, enum-update, enum-insert) that call alone; under callgrind
// with --collect-atstart=no only the calls are counted.
// Reads QDB_PG_HOST, QDB_PG_PORT, QDB_PG_USER, QDB_PG_PASSWORD.
#include <time.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "db/postgres/postgres.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string env(const char* name, const char* fallback = "") {
    const char* value = std::getenv(name);
    return value && *value ? value : fallback;
}

// This thread's processor time: the driver's work, not the server's.
double cpu_us() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_nsec) / 1e3;
}

struct Figures {
    std::vector<double> wall_us, cpu_us;
};

template <class F>
void timed(Figures& figures, F&& call) {
    const double cpu = cpu_us();
    const auto start = Clock::now();
    call();
    figures.wall_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    figures.cpu_us.push_back(cpu_us() - cpu);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void print(const char* name, const Figures& figures) {
    std::printf("%-24s wall median %8.1f us  processor median %7.1f us\n", name, median(figures.wall_us),
                median(figures.cpu_us));
}

// Processor time of a process so far, in microseconds, from the scheduler's count.
double process_cpu_us(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/schedstat");
    double ns = 0;
    in >> ns;
    return ns / 1e3;
}

struct Kind {
    const char* name;
    std::function<void(int)> call;
    Figures figures;
    std::vector<double> server_us;
};

int edits(qdb::PostgresDriver& driver, int count, const std::string& only) {
    driver.execute_query("CREATE EXTENSION IF NOT EXISTS citext", std::nullopt);
    driver.execute_query("DROP TABLE IF EXISTS public.qdb_edits, public.qdb_edits_ci, public.qdb_edits_en", std::nullopt);
    driver.execute_query("DROP TYPE IF EXISTS public.qdb_mood", std::nullopt);
    driver.execute_query("CREATE TYPE public.qdb_mood AS ENUM ('calm', 'glad', 'keen')", std::nullopt);
    driver.execute_query("CREATE TABLE public.qdb_edits_en (k public.qdb_mood, n int, t text, PRIMARY KEY (k, n))",
                         std::nullopt);
    driver.execute_query("INSERT INTO public.qdb_edits_en SELECT 'glad', g, 'text ' || g FROM generate_series(1, 100) g",
                         std::nullopt);
    driver.execute_query("CREATE TABLE public.qdb_edits (id int PRIMARY KEY, t text, n int)", std::nullopt);
    driver.execute_query("CREATE TABLE public.qdb_edits_ci (k public.citext PRIMARY KEY, t text, n int)", std::nullopt);
    driver.execute_query("INSERT INTO public.qdb_edits SELECT g, 'text ' || g, g FROM generate_series(1, 100) g",
                         std::nullopt);
    driver.execute_query("INSERT INTO public.qdb_edits_ci SELECT 'Key ' || g, 'text ' || g, g "
                         "FROM generate_series(1, 100) g",
                         std::nullopt);
    // The pool holds one connection: its backend is the one that serves every call.
    const auto pid = driver.execute_query("SELECT pg_backend_pid()", std::nullopt).rows[0][0].dump();
    const auto page = [&](const char* table) {
        if (driver.get_rows("public", table, 100, 0, {}).rows.size() != 100) std::abort();
    };
    std::vector<Kind> kinds;
    const auto add = [&](const char* name, std::function<void(int)> call) {
        kinds.push_back({name, std::move(call), {}, {}});
    };
    add("update", [&](int i) {
        driver.update_row("public", "qdb_edits", qdb::Json{{"id", 1 + i % 100}}, qdb::Json{{"t", std::to_string(i)}});
    });
    add("insert", [&](int i) { driver.insert_row("public", "qdb_edits", qdb::Json{{"id", 1000 + i}, {"t", "new"}}); });
    add("page", [&](int) { page("qdb_edits"); });
    add("select", [&](int) { driver.execute_query("SELECT 1", std::nullopt); });
    add("citext-update", [&](int i) {
        driver.update_row("public", "qdb_edits_ci", qdb::Json{{"k", "KEY " + std::to_string(1 + i % 100)}},
                          qdb::Json{{"t", std::to_string(i)}});
    });
    add("citext-insert", [&](int i) {
        driver.insert_row("public", "qdb_edits_ci", qdb::Json{{"k", "New " + std::to_string(i)}, {"t", "new"}});
    });
    add("citext-page", [&](int) { page("qdb_edits_ci"); });
    add("enum-update", [&](int i) {
        driver.update_row("public", "qdb_edits_en", qdb::Json{{"k", "glad"}, {"n", 1 + i % 100}},
                          qdb::Json{{"t", std::to_string(i)}});
    });
    add("enum-insert", [&](int i) {
        driver.insert_row("public", "qdb_edits_en", qdb::Json{{"k", "keen"}, {"n", i}, {"t", "new"}});
    });
    for (int i = 0; i < count; ++i) {
        for (auto& kind : kinds) {
            if (!only.empty() && only != kind.name) continue;
            const double server = process_cpu_us(pid);
            timed(kind.figures, [&] {
                CALLGRIND_TOGGLE_COLLECT;
                kind.call(i);
                CALLGRIND_TOGGLE_COLLECT;
            });
            kind.server_us.push_back(process_cpu_us(pid) - server);
        }
    }
    driver.execute_query("DROP TABLE public.qdb_edits, public.qdb_edits_ci, public.qdb_edits_en", std::nullopt);
    driver.execute_query("DROP TYPE public.qdb_mood", std::nullopt);
    for (const auto& kind : kinds)
        if (!kind.server_us.empty())
            std::printf("%-14s wall %8.1f  cpu %7.1f  server %7.1f\n", kind.name, median(kind.figures.wall_us),
                        median(kind.figures.cpu_us), median(kind.server_us));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "after-query";
    const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
    qdb::ConnectionConfig config;
    config.id = config.name = "bench";
    config.driver = qdb::DriverType::Postgres;
    config.host = env("QDB_PG_HOST", "127.0.0.1");
    config.port = static_cast<std::uint16_t>(std::stoi(env("QDB_PG_PORT", "5432")));
    config.username = env("QDB_PG_USER", "postgres");
    config.password = env("QDB_PG_PASSWORD");
    if (mode == "edits") {
        qdb::PoolSettings one;
        one.max_size = 1;
        auto driver = qdb::PostgresDriver::connect(config, one);
        return edits(driver, count, argc > 3 ? argv[3] : "");
    }
    auto driver = qdb::PostgresDriver::connect(config);
    if (mode == "read") {
        const auto rows = std::to_string(count);
        const auto all = driver.execute_query("SELECT * FROM public.bench_rows LIMIT " + rows, std::nullopt);
        const auto page = driver.get_rows("public", "bench_rows", static_cast<std::uint32_t>(count), 0, {});
        std::printf("read %zu and %zu rows\n", all.rows.size(), page.rows.size());
        return 0;
    }
    driver.execute_query("DROP TABLE IF EXISTS public.qdb_calls", std::nullopt);
    driver.execute_query("CREATE TABLE public.qdb_calls (id int PRIMARY KEY, t text, n numeric(12,3), "
                         "at timestamptz, raw bytea, doc jsonb)",
                         std::nullopt);
    driver.execute_query("INSERT INTO public.qdb_calls SELECT g, 'text ' || g, g * 1.5, "
                         "'2024-01-02 03:04:05+00'::timestamptz + g * interval '1 minute', "
                         "decode(md5(g::text), 'hex'), jsonb_build_object('g', g) FROM generate_series(1, 100) g",
                         std::nullopt);
    Figures update, page, select_one;
    for (int i = 0; i < count; ++i) {
        driver.execute_query("SET work_mem = '8MB'", std::nullopt);  // the query tab's statement
        timed(update, [&] {
            driver.update_row("public", "qdb_calls", qdb::Json{{"id", 1 + i % 100}}, qdb::Json{{"t", std::to_string(i)}});
        });
        driver.execute_query("SET work_mem = '8MB'", std::nullopt);
        timed(page, [&] {
            if (driver.get_rows("public", "qdb_calls", 100, 0, {}).rows.size() != 100) std::abort();
        });
        driver.execute_query("SET work_mem = '8MB'", std::nullopt);
        timed(select_one, [&] { driver.execute_query("SELECT 1", std::nullopt); });
    }
    driver.execute_query("DROP TABLE public.qdb_calls", std::nullopt);
    print("update_row", update);
    print("get_rows 100 rows", page);
    print("execute_query SELECT 1", select_one);
}
