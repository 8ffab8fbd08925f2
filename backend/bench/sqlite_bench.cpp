// Pages through a large SQLite table and reads it whole, printing rows per
// second. Usage: sqlite_bench [rows] (default 1000000).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "db/sqlite/sqlite.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void report(const char* what, std::uint64_t rows, double seconds) {
    std::printf("%-52s %9llu rows %8.3f s %12.0f rows/s\n", what,
                static_cast<unsigned long long>(rows), seconds, static_cast<double>(rows) / seconds);
}

// Runs `pages` get_rows calls of 100 rows from `first_offset` on.
std::uint64_t page(qdb::SqliteDriver& driver, std::uint32_t first_offset, std::uint32_t pages,
                   const std::vector<qdb::FilterCondition>& filters = {}) {
    std::uint64_t rows = 0;
    for (std::uint32_t p = 0; p < pages; ++p)
        rows += driver.get_rows("", "big", 100, first_offset + p * 100, filters).rows.size();
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t total = argc > 1 ? static_cast<std::uint32_t>(std::stoul(argv[1])) : 1'000'000;
    std::string dir = (std::filesystem::temp_directory_path() / "qdb-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) return 1;
    const std::string path = dir + "/big.db";

    int status = 0;
    try {
        qdb::ConnectionConfig profile;
        profile.driver = qdb::DriverType::Sqlite;
        profile.filePath = path;
        auto driver = qdb::SqliteDriver::connect(profile);

        auto start = Clock::now();
        driver->execute_query(
            "CREATE TABLE big (id INTEGER PRIMARY KEY, name TEXT NOT NULL, score REAL, "
            "flag BOOLEAN, payload BLOB, note)",
            std::nullopt);
        driver->execute_query(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(total) +
                ") INSERT INTO big SELECT i, 'name ' || i, i * 0.5, i % 2, randomblob(16), "
                "CASE WHEN i % 10 = 0 THEN NULL ELSE 'note' END FROM n",
            std::nullopt);
        std::printf("table of %u rows built in %.2f s (%s)\n", total, seconds_since(start), path.c_str());

        const std::uint32_t pages = std::min<std::uint32_t>(1000, total / 100);
        start = Clock::now();
        std::uint64_t rows = 0;
        for (std::uint32_t i = 0; i < pages; ++i) rows += page(*driver, 0, 1);
        report("get_rows: the first page of 100, again and again", rows, seconds_since(start));

        start = Clock::now();
        rows = page(*driver, 0, pages);
        report("get_rows: first pages of 100", rows, seconds_since(start));

        const std::uint32_t deep = total > 2000 ? total - 2000 : 0;
        start = Clock::now();
        rows = page(*driver, deep, 20);
        report("get_rows: 20 pages of 100 near the end (OFFSET)", rows, seconds_since(start));

        start = Clock::now();
        rows = page(*driver, 0, pages, {{"and", "note", "is_not_null", std::nullopt},
                                        {"and", "name", "like", "name 1%"}});
        report("get_rows: filtered pages (IS NOT NULL, LIKE)", rows, seconds_since(start));

        start = Clock::now();
        const qdb::QueryResult all = driver->execute_query("SELECT * FROM big", std::nullopt);
        report("execute_query: SELECT * over the whole table", all.rows.size(), seconds_since(start));
        std::printf("  (its executionTimeMs: %llu)\n",
                    static_cast<unsigned long long>(all.executionTimeMs));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    }
    std::filesystem::remove_all(dir);
    return status;
}
