// CREATE TABLE text and foreign keys, paired by constraint and position.
#include "postgres_fixture.hpp"

namespace qdb::test {
namespace {

// Checks the CREATE TABLE text and the foreign key list that the driver produces for tables on a
// live server. SetUp fills the fresh schema with tables whose keys are easy to mispair, and the
// tests compare whole strings or whole lists, so spacing, quoting and order count as much as
// content. The schema name differs from test to test, so the expected texts are assembled around
// quoted_schema(). The last test calls the clause builder directly and needs no server.
class PgDdlTest : public PgTest {
protected:
    void SetUp() override {
        PgTest::SetUp();
        // A skip in the base SetUp returns only from that function, so without a server this body
        // still runs, with no schema for run() to use.
        if (!driver) return;
        run("CREATE TABLE parent (a int, b varchar(20), PRIMARY KEY (a, b))");
        run("CREATE TABLE other (x int PRIMARY KEY)");
        // The key names pa before pb while the table has pb first, and fk_two is declared before
        // fk_one, so neither column order nor declaration order gives the expected results.
        run("CREATE TABLE child (id serial PRIMARY KEY, name varchar(50) NOT NULL DEFAULT 'n/a', "
            "\"odd \"\"col\" numeric, amount numeric(10,2), pb varchar(20), pa int, "
            "CONSTRAINT fk_two FOREIGN KEY (pa, pb) REFERENCES parent (a, b), "
            "CONSTRAINT fk_one FOREIGN KEY (id) REFERENCES other (x))");
        // A constraint of the same name on another table must not mix in.
        run("CREATE TABLE sibling (q int, r varchar(20), "
            "CONSTRAINT fk_two FOREIGN KEY (q, r) REFERENCES parent (a, b))");
    }
    // Nothing has to be doubled here, because the fixture's schema names hold only letters, digits
    // and blanks.
    std::string quoted_schema() const { return "\"" + db() + "\""; }
};

TEST_F(PgDdlTest, TableTextHoldsColumnsKeysAndForeignKeys) {
    const std::string s = quoted_schema();
    EXPECT_EQ(driver->get_table_ddl(db(), "child"),
              "CREATE TABLE " + s + ".\"child\" (\n"
              "  \"id\" INTEGER NOT NULL DEFAULT nextval('" + s + ".child_id_seq'::regclass),\n"
              "  \"name\" VARCHAR(50) NOT NULL DEFAULT 'n/a'::character varying,\n"
              "  \"odd \"\"col\" NUMERIC,\n"
              "  \"amount\" NUMERIC(10,2),\n"
              "  \"pb\" VARCHAR(20),\n"
              "  \"pa\" INTEGER,\n"
              "  PRIMARY KEY (\"id\"),\n"
              "  CONSTRAINT \"fk_one\" FOREIGN KEY (\"id\") REFERENCES " + s + ".\"other\" (\"x\"),\n"
              "  CONSTRAINT \"fk_two\" FOREIGN KEY (\"pa\", \"pb\") REFERENCES " + s +
                  ".\"parent\" (\"a\", \"b\")\n"
              ");");
    EXPECT_EQ(driver->get_table_ddl(db(), "parent"),
              "CREATE TABLE " + s + ".\"parent\" (\n"
              "  \"a\" INTEGER NOT NULL,\n"
              "  \"b\" VARCHAR(20) NOT NULL,\n"
              "  PRIMARY KEY (\"a\", \"b\")\n"
              ");");
    // A table without columns exists all the same.
    run("CREATE TABLE bare ()");
    // With no columns to join, the break after the opening parenthesis meets the one before the
    // closing parenthesis and leaves an empty line.
    EXPECT_EQ(driver->get_table_ddl(db(), "bare"), "CREATE TABLE " + s + ".\"bare\" (\n\n);");
}

// Types whose catalogue words mislead: a negative scale, and the one-byte
// internal type, which CHAR (blank-padded) is not.
TEST_F(PgDdlTest, ColumnTypesAreWrittenAsTheyAre) {
    run("CREATE TABLE odd_types (big numeric(3,-6), flag \"char\", n numeric(5,0), m numeric(1000,1000), "
        "c char(3))");
    const std::string s = quoted_schema();
    // The zero scale of n must stay in the text, and m holds the largest precision and scale.
    EXPECT_EQ(driver->get_table_ddl(db(), "odd_types"),
              "CREATE TABLE " + s + ".\"odd_types\" (\n"
              "  \"big\" NUMERIC(3,-6),\n"
              "  \"flag\" \"char\",\n"
              "  \"n\" NUMERIC(5,0),\n"
              "  \"m\" NUMERIC(1000,1000),\n"
              "  \"c\" CHAR(3)\n"
              ");");
}

// A table that is not there has no CREATE TABLE text, as in the SQLite driver.
TEST_F(PgDdlTest, MissingTableIsNotFound) {
    // Names match by exact case, so Child does not find child, and a table is looked up only in
    // the schema given.
    const std::pair<std::string, std::string> cases[] = {
        {db(), "missing"}, {db(), "Child"}, {"public", "child"}, {"no such schema", "child"}};
    for (const auto& [space, table] : cases) {
        SCOPED_TRACE(space + "." + table);
        const auto error = error_of([&] { driver->get_table_ddl(space, table); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->display(), "Invalid input: Table '" + table + "' not found");
    }
}

TEST_F(PgDdlTest, ForeignKeysPairEachColumnWithItsOwnReference) {
    std::vector<Json> keys;
    for (const auto& key : driver->list_foreign_keys(db())) keys.push_back(to_json(key));
    const auto fk = [](const char* t, const char* c, const char* rt, const char* rc) {
        return Json{{"tableName", t}, {"columnName", c}, {"referencedTable", rt}, {"referencedColumn", rc}};
    };
    // Comparing the whole vector fixes the order as well: by table, then constraint, then position
    // in the key. So pa comes before pb, although pb is the earlier column.
    EXPECT_EQ(keys, (std::vector<Json>{fk("child", "id", "other", "x"), fk("child", "pa", "parent", "a"),
                                       fk("child", "pb", "parent", "b"), fk("sibling", "q", "parent", "a"),
                                       fk("sibling", "r", "parent", "b")}));
    EXPECT_TRUE(driver->list_foreign_keys("no such schema").empty());
}

TEST(PgForeignKeyClause, QuotesEveryName) {
    EXPECT_EQ(postgres_foreign_key_clause("k\"1", {"a", "b c"}, "s", "t", {"x", "y"}),
              "  CONSTRAINT \"k\"\"1\" FOREIGN KEY (\"a\", \"b c\") REFERENCES \"s\".\"t\" (\"x\", \"y\")");
}

}  // namespace
}  // namespace qdb::test
