/*
 * Exercises opening SQLite databases through the driver and the behaviour of its connection pool
 * on real files. Profiles go through create_driver or SqliteDriver::connect, and the tests then
 * judge the outcome by queries, by the files left on disk or by the displayed error. Covered are
 * the choice of path, literal file names, failures at connect, in-memory databases, deleted files,
 * concurrent use, lock waits and per-connection settings. File-based tests keep their databases in
 * a TempDir of their own, so they do not disturb one another. Several depend on real time, so
 * sleeps and timeouts are part of what is checked.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "commands/driver_factory.hpp"
#include "sqlite_fixture.hpp"

namespace qdb {
namespace {

using namespace std::chrono_literals;
using test::error_of;
using test::sqlite_profile;
using test::TempDir;

std::vector<std::string> files_in(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before they can be
    // compared with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

TEST(SqliteConnect, PathComesFromFilePathThenDatabase) {
    TempDir dir;
    const std::string a = dir.file("a.db");
    const std::string b = dir.file("b.db");
    struct Case {
        std::optional<std::string> file_path;
        std::optional<std::string> database;
        std::optional<std::string> used;  // none: refused
    };
    // The file path wins when both are given, and the database name is used when the path is
    // absent or empty. When neither holds text, the profile is refused.
    const Case cases[] = {
        {a, b, a},
        {std::nullopt, b, b},
        {"", b, b},  // an empty path counts as none
        {std::nullopt, std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {std::nullopt, "", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.file_path) + " / " + testing::PrintToString(c.database));
        const ConnectionConfig profile = sqlite_profile(c.file_path, c.database);
        if (!c.used) {
            const DbError e = error_of([&] { create_driver(profile); });
            EXPECT_EQ(e.display(), "Invalid input: SQLite file path is required");
            continue;
        }
        DriverPtr driver = create_driver(profile);
        // The driver reports the path it opened as its one database, which shows which of the two
        // settings was chosen.
        EXPECT_EQ(driver->list_databases(), std::vector<std::string>{*c.used});
        EXPECT_TRUE(std::filesystem::exists(*c.used));
        EXPECT_TRUE(driver->list_tables("").empty());
    }
}

// The path is a file name, never a URI: what looks like URI syntax is part of
// the name.
TEST(SqliteConnect, NamesAreTakenLiterally) {
    TempDir dir;
    const std::string previous = std::filesystem::current_path().string();
    // Relative names resolve against the working directory, which belongs to the whole process. It
    // is moved into the temporary directory so the files land there, and put back before that
    // directory goes away.
    std::filesystem::current_path(dir.path());
    const char* names[] = {"50%41.db", "a?mode=ro.db", "file:rel.db?cache=shared", "sqlite:x.db"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        auto driver = SqliteDriver::connect(sqlite_profile(std::string(name)));
        // Writing a table makes sure there is a real file on disk for the listing at the end to
        // find.
        driver->execute_query("CREATE TABLE t (x)", std::nullopt);
        EXPECT_EQ(driver->list_databases(), std::vector<std::string>{name});
    }
    std::filesystem::current_path(previous);
    // Decoding would have turned 50%41.db into 50A.db, and URI parsing would have cut the second
    // name at its question mark. The listing shows neither happened and no further file was left
    // behind.
    EXPECT_EQ(files_in(dir.path()), (std::vector<std::string>{"50%41.db", "a?mode=ro.db",
                                                              "file:rel.db?cache=shared", "sqlite:x.db"}));
}

TEST(SqliteConnect, WhatCannotBeOpenedFailsAtConnect) {
    TempDir dir;
    {
        // The inner scope closes the stream, so the junk is flushed to disk before SQLite opens
        // the file.
        std::ofstream junk(dir.file("junk.db"));
        junk << std::string(4096, 'x');
    }
    struct Case {
        std::string path;
        const char* display;
    };
    // SQLite does not read a file's header when it opens it, so the junk file can fail at connect
    // just because connecting also makes SQLite read the database.
    const Case cases[] = {
        {dir.path().string(), "Database error: unable to open database file"},
        {dir.file("missing/x.db"), "Database error: unable to open database file"},
        {dir.file("junk.db"), "Database error: file is not a database"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { SqliteDriver::connect(sqlite_profile(c.path)); }).display(), c.display);
    }
}

// Every connection of the pool sees the one in-memory database, and it
// survives the pool closing idle connections.
TEST(SqliteConnect, MemoryDatabaseIsSharedByThePool) {
    PoolSettings settings;
    settings.idle_timeout = 0ms;  // each hand-out opens a new connection
    auto driver = SqliteDriver::connect(sqlite_profile(":memory:"), settings);
    driver->execute_query("CREATE TABLE t (x); INSERT INTO t VALUES (1)", std::nullopt);
    // Lets the idle time pass the limit of zero, so the SELECT cannot run on the connection that
    // created the table.
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(dump_json(driver->execute_query("SELECT x FROM t", std::nullopt).rows), "[[1]]");
    EXPECT_EQ(driver->list_databases(), std::vector<std::string>{":memory:"});

    // A second driver gets a database of its own while the first is still open, so sharing must
    // stay within one pool.
    auto other = SqliteDriver::connect(sqlite_profile(":memory:"));
    EXPECT_TRUE(other->list_tables("").empty()) << "two connections share one memory database";
}

// Writes through a connection whose file was deleted would vanish; the pool's
// test replaces it and the file is created anew.
TEST(SqliteConnect, DeletedFileIsNotWrittenThroughAStaleConnection) {
    TempDir dir;
    const std::string path = dir.file("gone.db");
    auto driver = SqliteDriver::connect(sqlite_profile(path));
    driver->execute_query("CREATE TABLE t (x)", std::nullopt);
    std::filesystem::remove(path);
    // The error is the wanted outcome. An unlinked file stays writable through an open handle, so
    // a stale connection would have accepted the row; a missing table proves that a new, empty
    // file was opened.
    const DbError e = error_of([&] { driver->insert_row("", "t", Json{{"x", 1}}); });
    EXPECT_EQ(e.display(), "Database error: no such table: t");
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST(SqliteConnect, SixOperationsShareFiveConnections) {
    TempDir dir;
    auto driver = SqliteDriver::connect(sqlite_profile(dir.file("c.db")));
    driver->execute_query("CREATE TABLE t (id INTEGER PRIMARY KEY, v)", std::nullopt);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        // The thread number is copied because the loop goes on changing it, while the driver and
        // counters are shared by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, i] {
            try {
                for (int k = 0; k < 20; ++k) {
                    // Ids do not collide: thread i uses i * 100 to i * 100 + 19, so thread 5
                    // writes 500 to 519. Six threads with 20 rows each give the 120 counted at the
                    // end.
                    driver->insert_row("", "t", Json{{"id", i * 100 + k}, {"v", k}});
                    // Counting 2000 generated rows keeps a connection busy for a while, so the
                    // threads really compete, and the known result would expose a mixed-up answer.
                    const auto r = driver->execute_query(
                        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 2000) "
                        "SELECT count(*) FROM n",
                        std::nullopt);
                    if (r.rows.at(0).at(0) != 2000) ++failures;
                    driver->get_rows("", "t", 10, 0, {{"and", "v", "eq", std::to_string(k)}});
                }
            } catch (const DbError& e) {
                // An exception that left the thread function would end the whole process, so it is
                // turned into a test failure here.
                ADD_FAILURE() << e.display();
                ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(dump_json(driver->execute_query("SELECT count(*) FROM t", std::nullopt).rows), "[[120]]");
}

// A writer that meets another connection's lock waits for it (up to 5 s).
TEST(SqliteConnect, WriterWaitsForALockThenGivesUp) {
    TempDir dir;
    const std::string path = dir.file("lock.db");
    auto driver = SqliteDriver::connect(sqlite_profile(path));
    driver->execute_query("CREATE TABLE t (x)", std::nullopt);

    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    // Closes the second connection even when an ASSERT below leaves the test early.
    std::unique_ptr<sqlite3, decltype(&sqlite3_close)> other(raw, &sqlite3_close);
    // BEGIN IMMEDIATE takes the write lock at once, whereas a plain BEGIN would wait for the first
    // write and block nobody.
    ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    std::thread releaser([&] {
        std::this_thread::sleep_for(300ms);
        sqlite3_exec(other.get(), "COMMIT", nullptr, nullptr, nullptr);
    });
    driver->insert_row("", "t", Json{{"x", 1}});  // waits, then succeeds
    // Joined before the raw connection is used again, so the two threads never use it at the same
    // time.
    releaser.join();

    ASSERT_EQ(sqlite3_exec(other.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    const auto start = std::chrono::steady_clock::now();
    // Nobody releases the lock this time, so the insert has to run into the timeout. The bound of
    // 4500 ms leaves some slack below the full 5 s.
    const DbError e = error_of([&] { driver->insert_row("", "t", Json{{"x", 2}}); });
    EXPECT_EQ(e.display(), "Database error: database is locked");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);
    sqlite3_exec(other.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    // The row that timed out must not turn up later, once the lock is gone.
    EXPECT_EQ(dump_json(driver->execute_query("SELECT x FROM t", std::nullopt).rows), "[[1]]");
}

TEST(SqliteConnect, ForeignKeysAndRecursiveTriggersAreOn) {
    TempDir dir;
    auto driver = SqliteDriver::connect(sqlite_profile(dir.file("s.db")));
    // Both settings are off by default in SQLite and belong to a connection, not to the file, so a
    // pool has to set them on the connections it opens.
    EXPECT_EQ(dump_json(driver->execute_query("PRAGMA foreign_keys", std::nullopt).rows), "[[1]]");
    EXPECT_EQ(dump_json(driver->execute_query("PRAGMA recursive_triggers", std::nullopt).rows), "[[1]]");
    driver->execute_query("CREATE TABLE p (id INTEGER PRIMARY KEY); CREATE TABLE c (pid REFERENCES p (id))",
                          std::nullopt);
    // Table p is empty, so the value 9 has no parent row. This shows the setting takes effect and
    // is not merely reported.
    EXPECT_EQ(error_of([&] { driver->insert_row("", "c", Json{{"pid", 9}}); }).display(),
              "Database error: FOREIGN KEY constraint failed");
}

}  // namespace
}  // namespace qdb
