// No CockroachDB server is available here: its database filter is tested as
// a function and its forwarding over the PostgreSQL server.
#include "db/postgres/cockroachdb.hpp"
#include "postgres_fixture.hpp"

namespace qdb::test {
namespace {

// Only the first cell of a row counts, and only when it is a string: the null, the empty row and
// the number 7 vanish, along with the five exact system names, so 17 rows leave 9. Matching
// respects case and spaces, which is why "System" and "system " stay. Order and the repeated
// "sales" are kept.
TEST(CockroachDatabases, SystemNamesAreDroppedExactly) {
    const std::vector<Json> rows = Json::parse(R"([
        ["sales", "root"], ["system", "node"], ["postgres"], ["crm"], ["System"], ["SYSTEM"],
        ["system "], [""], [null], [], [7], ["pg_catalog"], ["pg_extension"], ["crdb_internal"],
        ["information_schema"], ["defaultdb"], ["sales"]])");
    EXPECT_EQ(cockroach_drop_system_databases(rows),
              (std::vector<std::string>{"sales", "postgres", "crm", "System", "SYSTEM", "system ", "",
                                        "defaultdb", "sales"}));
    EXPECT_TRUE(cockroach_drop_system_databases({}).empty());
}

TEST(CockroachDriver, ForwardsToThePostgresDriver) {
    QDB_REQUIRE_POSTGRES();
    auto config = pg_config();
    config.driver = DriverType::CockroachDb;
    auto driver = CockroachDbDriver::connect(config);
    driver.ping();
    // The space makes the name invalid unless quoted, so each forwarded call below also shows that
    // the schema name gets quoted.
    const std::string schema = "crdb " + random_suffix();
    driver.execute_query("CREATE SCHEMA \"" + schema + "\"", std::nullopt);
    driver.execute_query("CREATE TABLE t (id int PRIMARY KEY, v text)", schema);
    driver.insert_row(schema, "t", Json::parse(R"({"id": 1, "v": "a"})"));
    driver.update_row(schema, "t", Json::parse(R"({"id": 1})"), Json::parse(R"({"v": "b"})"));
    // The value "b" proves the insert and the keyed update both reached the table.
    EXPECT_EQ(driver.get_rows(schema, "t", 10, 0, {}).rows, std::vector<Json>{Json::array({1, "b"})});
    EXPECT_EQ(driver.list_tables(schema).at(0).name, "t");
    EXPECT_EQ(driver.list_columns(schema, "t").size(), 2u);
    // These four calls form a chain: w is added, renamed to x, retyped as x and dropped as x, so a
    // step that did nothing makes a later one fail.
    driver.add_column(schema, "t", "w", "INT", true, std::nullopt);
    driver.rename_column(schema, "t", "w", "x");
    driver.modify_column(schema, "t", "x", "BIGINT", true, std::nullopt);
    driver.drop_column(schema, "t", "x");
    EXPECT_TRUE(driver.get_table_ddl(schema, "t").starts_with("CREATE TABLE"));
    EXPECT_TRUE(driver.list_foreign_keys(schema).empty());
    driver.delete_row(schema, "t", Json::parse(R"({"id": 1})"));
    const auto refused = error_of([&] { driver.replace_document(schema, "t", 1, Json::object()); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->display(), "Invalid input: replace_document is only supported for MongoDB");
    // PostgreSQL has no SHOW DATABASES: the query's own error comes back unchanged.
    const auto listing = error_of([&] { driver.list_databases(); });
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->display(), "Database error: error returned from database: unrecognized "
                                  "configuration parameter \"databases\"");
    // CASCADE is needed because table t is still inside the schema.
    driver.execute_query("DROP SCHEMA \"" + schema + "\" CASCADE", std::nullopt);
}

}  // namespace
}  // namespace qdb::test
