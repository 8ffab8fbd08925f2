// Pages through a large SQLite table and reads it whole, printing rows per
// second and the whole read's peak memory against its answer; then lists the
// foreign keys of a file of many tables.
// Usage: sqlite_bench [rows] [tables] (defaults 1000000 and 10000).

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "db/records.hpp"
#include "db/sqlite/sqlite.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The rate is rows over seconds: 100000 rows in 0.5 s print as 200000 rows/s.
void report(const char* what, std::uint64_t rows, double seconds) {
    std::printf("%-52s %9llu rows %8.3f s %12.0f rows/s\n", what,
                static_cast<unsigned long long>(rows), seconds, static_cast<double>(rows) / seconds);
}

// Runs `pages` get_rows calls of 100 rows from `first_offset` on.
std::uint64_t page(qdb::SqliteDriver& driver, std::uint32_t first_offset, std::uint32_t pages,
                   const std::vector<qdb::FilterCondition>& filters = {}) {
    std::uint64_t rows = 0;
    // Each page starts 100 rows after the last: from offset 998000, 20 pages end with the one at
    // 999900.
    for (std::uint32_t p = 0; p < pages; ++p)
        rows += driver.get_rows("", "big", 100, first_offset + p * 100, filters).rows.size();
    // Counts the rows that came back, so a short or empty page adds only what it held.
    return rows;
}

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kb(const std::string& field) {
    // The colon is part of the match, so a field is found only by its full name. std::stol skips
    // the blanks after it and stops before the "kB" unit.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    // No such line, or a file that could not be opened.
    return -1;
}

// User and system time of the process so far, in seconds.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Starts the peak anew from the present size, so that it measures one call.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void print_load() {
    std::ifstream load("/proc/loadavg");
    // The zeros stay if the file cannot be read.
    double one = 0, five = 0, fifteen = 0;
    load >> one >> five >> fifteen;
    std::printf("load average: %.2f %.2f %.2f\n", one, five, fifteen);
}

// `tables` tables, each but the first with a key to the one before and a
// pair of columns to the first.
void list_keys_of_many_tables(const std::string& path, std::uint32_t tables) {
    qdb::ConnectionConfig profile;
    profile.driver = qdb::DriverType::Sqlite;
    profile.filePath = path;
    auto driver = qdb::SqliteDriver::connect(profile);
    // One transaction holds all the tables, so SQLite commits once and not after every CREATE.
    // UNIQUE (a, b) on t0 is needed because the columns a foreign key refers to must be a primary
    // key or unique.
    std::string ddl = "BEGIN; CREATE TABLE t0 (id INTEGER PRIMARY KEY, a, b, UNIQUE (a, b));";
    for (std::uint32_t i = 1; i < tables; ++i) {
        // Table t1 refers to t0 through prev, t2 to t1, and so on, and each also has the pair to
        // t0. That is three key columns a table: 10000 tables declare 9999 * 3 = 29997.
        ddl += "CREATE TABLE t" + std::to_string(i) + " (id INTEGER PRIMARY KEY, prev REFERENCES t" +
               std::to_string(i - 1) + " (id), a, b, FOREIGN KEY (a, b) REFERENCES t0 (a, b));";
    }
    ddl += "COMMIT;";
    driver->execute_query(ddl, std::nullopt);

    double best = 1e9;
    std::size_t keys = 0;
    for (int run = 0; run < 5; ++run) {
        const auto start = Clock::now();
        // Only the size is kept, so the list is freed before the clock is read and its release
        // counts in the time.
        keys = driver->list_foreign_keys("").size();
        best = std::min(best, seconds_since(start));
    }
    std::printf("list_foreign_keys over %u tables: %zu key columns, best of 5 %.1f ms\n", tables, keys,
                best * 1000);
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint32_t total = argc > 1 ? static_cast<std::uint32_t>(std::stoul(argv[1])) : 1'000'000;
    const std::uint32_t tables = argc > 2 ? static_cast<std::uint32_t>(std::stoul(argv[2])) : 10'000;
    // mkdtemp writes the chosen name over the XXXXXX in this buffer, so dir must be a modifiable
    // string and names the real folder only after the call.
    std::string dir = (std::filesystem::temp_directory_path() / "qdb-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) return 1;
    const std::string path = dir + "/big.db";

    // Failures set this instead of returning, so that the folder is removed on that path too.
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
        // The recursive query counts from 1 to total. Row 10 becomes 'name 10', 5.0, 0, 16 random
        // bytes and a NULL note, as every tenth note is NULL.
        driver->execute_query(
            "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(total) +
                ") INSERT INTO big SELECT i, 'name ' || i, i * 0.5, i % 2, randomblob(16), "
                "CASE WHEN i % 10 = 0 THEN NULL ELSE 'note' END FROM n",
            std::nullopt);
        std::printf("table of %u rows built in %.2f s (%s)\n", total, seconds_since(start), path.c_str());

        // At most 1000 pages, and never more full pages than the table has: 5000 rows give 50.
        // Under 100 rows this is 0 and the page loops read nothing.
        const std::uint32_t pages = std::min<std::uint32_t>(1000, total / 100);
        start = Clock::now();
        std::uint64_t rows = 0;
        // Always offset 0, so no rows are skipped. The next measurement reads as many pages but
        // moves on through the table, up to offset 99900 with 1000 pages.
        for (std::uint32_t i = 0; i < pages; ++i) rows += page(*driver, 0, 1);
        report("get_rows: the first page of 100, again and again", rows, seconds_since(start));

        start = Clock::now();
        rows = page(*driver, 0, pages);
        report("get_rows: first pages of 100", rows, seconds_since(start));

        // 20 pages of 100 cover the last 2000 rows exactly: a million rows start at 998000.
        // Smaller tables start at 0, which keeps the unsigned subtraction from wrapping.
        const std::uint32_t deep = total > 2000 ? total - 2000 : 0;
        start = Clock::now();
        rows = page(*driver, deep, 20);
        report("get_rows: 20 pages of 100 near the end (OFFSET)", rows, seconds_since(start));

        start = Clock::now();
        // Of the default million rows, 100000 have a name starting with "name 1" and a note, just
        // what 1000 pages of 100 can hold.
        rows = page(*driver, 0, pages, {{"and", "note", "is_not_null", std::nullopt},
                                        {"and", "name", "like", "name 1%"}});
        report("get_rows: filtered pages (IS NOT NULL, LIKE)", rows, seconds_since(start));

        // Taken after the paging runs, so memory they left in the process counts as idle and not
        // as the cost of the whole read.
        const long idle_kb = status_kb("VmRSS");
        reset_peak();
        const double cpu_before = cpu_seconds();
        start = Clock::now();
        qdb::QueryResult all = driver->execute_query("SELECT * FROM big", std::nullopt);
        // The row count and the time are copied out here because all is moved into the reply
        // below.
        const std::size_t read = all.rows.size();
        const std::uint64_t execution_ms = all.executionTimeMs;
        std::size_t answer = 0;
        // Only the sizes of the pieces are added up; they are never joined into one text, which
        // would raise the peak being measured.
        for (const std::string& piece : qdb::to_reply(std::move(all)).into_pieces()) answer += piece.size();
        // The clocks stop after the answer is built, so both figures cover the read and its
        // conversion.
        const double whole = seconds_since(start);
        const double cpu = cpu_seconds() - cpu_before;
        const long peak_kb = status_kb("VmHWM");
        report("execute_query: SELECT * over the whole table", read, whole);
        std::printf("  (its executionTimeMs: %llu; the read and its answer took %.2f s of processor time)\n",
                    static_cast<unsigned long long>(execution_ms), cpu);
        // The KiB difference and the byte count both become MiB here. The limit is the answer plus
        // 64 MiB: a 100 MiB answer may take 164 over idle. Missing it only changes the printed
        // word, not the exit status.
        const double over = static_cast<double>(peak_kb - idle_kb) / 1024, mib = static_cast<double>(answer) / 1048576;
        std::printf("call peak: %ld MiB idle, %ld MiB peak, %.1f MiB over idle for a %.1f MiB answer "
                    "(target <= %.1f): %s\n",
                    idle_kb / 1024, peak_kb / 1024, over, mib, mib + 64, over <= mib + 64 ? "met" : "NOT met");

        // Uses a file of its own, so the big table is not part of the key listing, and runs after
        // the peak was read.
        list_keys_of_many_tables(dir + "/keys.db", tables);
        print_load();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 1;
    }
    // Runs after success and failure alike, once the try block's locals, its driver among them,
    // have gone out of scope.
    std::filesystem::remove_all(dir);
    return status;
}
