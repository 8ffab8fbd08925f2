// Row edits and column changes against the real server.
#include "postgres_fixture.hpp"

namespace qdb::test {
namespace {

// Runs the driver's row edits and column changes against a live server and reads the outcome back
// through plain SQL. Each test starts from an empty rows table in its own schema, changes it
// through the driver, then checks either the stored values or the exact error. Tests of refusals
// also check that table contents or column definitions stayed as they were, since an error alone
// would not show that nothing was executed. Several tests keep their cases in a local table of
// name, call and expected text, run in one loop.
class PgEditTest : public PgTest {
protected:
    void SetUp() override {
        PgTest::SetUp();
        // The base SetUp may have skipped the test, which leaves driver empty; run() would then
        // reach into a schema that was not created.
        if (!driver) return;
        // Column order matters to the tests: row(1)[1] is born, row(1)[4] is note, and
        // list_columns is expected to give exactly these eight. A new column belongs at the end,
        // with those counts and indexes adjusted.
        run("CREATE TABLE rows (id int PRIMARY KEY, born date, price numeric(8,2), code uuid, "
            "note text, data jsonb, flag boolean, ratio float8)");
    }
    // Gives the row as an array in column order, or a null Json when the id has no row, which is
    // how a test sees that a delete worked.
    Json row(int id) {
        const auto r = run("SELECT * FROM rows WHERE id = " + std::to_string(id));
        return r.rows.empty() ? Json() : r.rows[0];
    }
};

// Strings and nulls reach the server untyped, so it reads them as the
// column's own type; numbers, booleans and documents keep theirs.
TEST_F(PgEditTest, ValuesOfEveryKindRoundTrip) {
    // The ratio is 2^63, one more than a signed 64-bit integer holds, so it covers numbers that
    // parse as unsigned. The server normalises two others: price gains its second decimal, 12.5 to
    // 12.50, and the uuid comes back in lower case.
    driver->insert_row(db(), "rows", Json::parse(R"({
        "id": 1, "born": "2024-01-02", "price": "12.5", "code": "A0EEBC99-9C0B-4EF8-BB6D-6BB9BD380A11",
        "note": "it's", "data": {"a": [1, 2]}, "flag": true, "ratio": 9223372036854775808})"));
    EXPECT_EQ(row(1), Json::parse(R"([1, "2024-01-02", "12.50", "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11",
        "it's", {"a": [1, 2]}, true, 9223372036854775808.0])"));

    // Columns left out of the object end up null, just like born, which is given as null. The
    // number 3 goes into numeric(8,2) and returns as the string 3.00, so its scale is kept.
    driver->insert_row(db(), "rows", Json::parse(R"({"id": 2, "born": null, "price": 3, "ratio": 0.5})"));
    EXPECT_EQ(row(2), Json::parse(R"([2, null, "3.00", null, null, null, null, 0.5])"));

    // Keys of non-text types match too.
    driver->update_row(db(), "rows", Json::parse(R"({"code": "a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11"})"),
                       Json::parse(R"({"note": null, "born": "2025-05-05"})"));
    // Both fields of the one update are checked, one set to a value and the other to null.
    EXPECT_EQ(row(1)[1], "2025-05-05");
    EXPECT_EQ(row(1)[4], nullptr);
    // The id is an integer column, but the key arrives as a string and must still match.
    driver->update_row(db(), "rows", Json::parse(R"({"id": "2"})"), Json::parse(R"({"price": "7.25"})"));
    EXPECT_EQ(row(2)[2], "7.25");
    // A key of two columns has to match on both. The date is the one written by the update above,
    // so this delete depends on it.
    driver->delete_row(db(), "rows", Json::parse(R"({"born": "2025-05-05", "id": 1})"));
    EXPECT_EQ(row(1), Json());
}

TEST_F(PgEditTest, ChangesThatMatchNoRowAreErrors) {
    driver->insert_row(db(), "rows", Json::parse(R"({"id": 1})"));
    const auto update = error_of([&] {
        driver->update_row(db(), "rows", Json::parse(R"({"id": 99})"), Json::parse(R"({"note": "x"})"));
    });
    ASSERT_TRUE(update);
    EXPECT_EQ(update->display(), "Database error: No row matched the supplied primary key");
    // Row 1 does have a null note, yet a null key must not select it: in SQL, equality with null
    // is not true. The last check shows that the row survived.
    const auto by_null = error_of([&] { driver->delete_row(db(), "rows", Json::parse(R"({"note": null})")); });
    ASSERT_TRUE(by_null);
    EXPECT_EQ(by_null->display(), "Database error: No row matched the supplied primary key");
    EXPECT_EQ(row(1)[0], 1);
}

// "INSERT 0 0" is what the server answers when a BEFORE trigger stores the
// row elsewhere (the older partitioning pattern) or a rule does instead: the
// insert succeeds, as every change that touches no row does.
TEST_F(PgEditTest, InsertsATriggerOrRuleRoutesElsewhereSucceed) {
    run("CREATE TABLE routed (id int PRIMARY KEY)");
    run("CREATE TABLE routed_child () INHERITS (routed)");
    // SET search_path FROM CURRENT stores the path in force at creation with the function, so the
    // unqualified routed_child resolves whatever path the inserting session uses. RETURN NULL from
    // a BEFORE row trigger cancels the insert into routed itself.
    run("CREATE FUNCTION route_row() RETURNS trigger LANGUAGE plpgsql SET search_path FROM CURRENT AS $$ BEGIN "
        "INSERT INTO routed_child VALUES (NEW.*); RETURN NULL; END $$");
    run("CREATE TRIGGER route BEFORE INSERT ON routed FOR EACH ROW EXECUTE FUNCTION route_row()");
    driver->insert_row(db(), "routed", Json::parse(R"({"id": 1})"));
    // ONLY keeps inheritance out of the counts. Without it, a count on routed would include the
    // row in routed_child and give 1 instead of 0.
    EXPECT_EQ(dump_json(run("SELECT id FROM ONLY routed_child").rows), "[[1]]");
    EXPECT_EQ(dump_json(run("SELECT count(*) FROM ONLY routed").rows), "[[0]]");
    run("CREATE TABLE ruled (id int PRIMARY KEY)");
    run("CREATE RULE nothing AS ON INSERT TO ruled DO INSTEAD NOTHING");
    driver->insert_row(db(), "ruled", Json::parse(R"({"id": 1})"));
    EXPECT_EQ(run("SELECT count(*) FROM ruled").rows[0], Json::array({0}));
    // Once the rule is gone the insert is written: the server keeps a
    // statement a rule rewrote to nothing as it was, so it is prepared anew.
    run("DROP RULE nothing ON ruled");
    // This has the same table and column as the insert the rule swallowed, so it would reuse that
    // statement if it had been kept.
    driver->insert_row(db(), "ruled", Json::parse(R"({"id": 2})"));
    EXPECT_EQ(run("SELECT id FROM ruled").rows[0], Json::array({2}));
    // So are an update and a delete, once their rules are gone.
    run("CREATE RULE no_update AS ON UPDATE TO ruled DO INSTEAD NOTHING");
    run("CREATE RULE no_delete AS ON DELETE TO ruled DO INSTEAD NOTHING");
    const Json key = Json::parse(R"({"id": 2})");
    // Unlike the insert, an update or delete that a rule turns into nothing is an error, because
    // no row was matched.
    EXPECT_TRUE(error_of([&] { driver->update_row(db(), "ruled", key, Json::parse(R"({"id": 4})")); }));
    EXPECT_TRUE(error_of([&] { driver->delete_row(db(), "ruled", key); }));
    run("DROP RULE no_update ON ruled");
    run("DROP RULE no_delete ON ruled");
    // The calls that just failed are repeated without the rules. The update moves the row from id
    // 2 to 4, so the delete must name 4, and the empty table afterwards shows that both took
    // effect.
    driver->update_row(db(), "ruled", key, Json::parse(R"({"id": 4})"));
    driver->delete_row(db(), "ruled", Json::parse(R"({"id": 4})"));
    EXPECT_EQ(run("SELECT count(*) FROM ruled").rows[0], Json::array({0}));
    // A rule that writes elsewhere instead answers its own count.
    run("CREATE TABLE elsewhere (id int)");
    run("CREATE RULE moved AS ON INSERT TO ruled DO INSTEAD INSERT INTO elsewhere VALUES (NEW.id)");
    driver->insert_row(db(), "ruled", Json::parse(R"({"id": 3})"));
    EXPECT_EQ(run("SELECT id FROM elsewhere").rows[0], Json::array({3}));
}

TEST_F(PgEditTest, RefusalsComeBeforeAnyStatement) {
    const Json object = Json::parse(R"({"id": 1})");
    const Json empty = Json::object();
    const Json array = Json::array({1});
    // The lambdas capture the JSON values above by reference, which holds because the cases are
    // run before the test returns.
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* display;
    };
    // Some cases are wrong in two ways to pin the order of checks. With an array as key and 5 as
    // data, the key's shape is reported first; with both objects empty, the missing columns are
    // reported before the missing key.
    const Case cases[] = {
        {"insert array", [&] { driver->insert_row(db(), "rows", array); }, "Invalid input: Expected JSON object"},
        {"insert empty", [&] { driver->insert_row(db(), "rows", empty); }, "Invalid input: INSERT requires at least one column"},
        {"update key array", [&] { driver->update_row(db(), "rows", array, 5); }, "Invalid input: Expected JSON object for primary key"},
        {"update data array", [&] { driver->update_row(db(), "rows", object, array); }, "Invalid input: Expected JSON object for data"},
        {"update data empty", [&] { driver->update_row(db(), "rows", empty, empty); }, "Invalid input: UPDATE requires at least one column"},
        {"update key empty", [&] { driver->update_row(db(), "rows", empty, object); }, "Invalid input: UPDATE requires a primary key filter"},
        {"delete key array", [&] { driver->delete_row(db(), "rows", array); }, "Invalid input: Expected JSON object for primary key"},
        {"delete key empty", [&] { driver->delete_row(db(), "rows", empty); }, "Invalid input: DELETE requires a primary key filter"},
        {"column quote", [&] { driver->insert_row(db(), "rows", Json::parse(R"({"a\"b": 1})")); },
         "Invalid input: column name contains illegal character '\"': a\"b"},
        {"empty schema", [&] { driver->delete_row("", "rows", object); }, "Invalid input: schema name is empty"},
        {"type", [&] { driver->add_column(db(), "rows", "x", "INT; DROP TABLE rows", true, std::nullopt); },
         "Invalid input: data_type contains illegal character ';'"},
        {"type word", [&] { driver->modify_column(db(), "rows", "note", "VARCHAR2(5)", true, std::nullopt); },
         "Invalid input: data_type VARCHAR2 is not in the allowlist for this driver"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The trace above names the case in a failure message. A failed ASSERT_TRUE leaves the
        // whole test, so later cases are then not run.
        const auto error = error_of(c.call);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->display(), c.display);
    }
    // Still eight columns, so the refused add_column did not reach the table.
    EXPECT_EQ(driver->list_columns(db(), "rows").size(), 8u);
}

// With more than one bad name, the schema is reported before the table and
// the table before the column.
TEST_F(PgEditTest, NamesAreCheckedSchemaThenTableThenColumn) {
    // The dot makes this column name illegal, for the case where a row edit reports its column
    // before an empty schema and table.
    const Json key = Json::parse(R"({"a.b": 1})");
    const char* const kSchema = "Invalid input: schema name is empty";
    const char* const kTable = "Invalid input: table name contains illegal character '.': t.x";
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* display;
    };
    // Nearly every call passes several bad names at once, so the text of the error tells which one
    // was checked first.
    const Case cases[] = {
        {"get_rows", [&] { driver->get_rows("", "", 1, 0, {}); }, kSchema},
        {"get_rows table", [&] { driver->get_rows(db(), "t.x", 1, 0, {}); }, kTable},
        {"drop_column", [&] { driver->drop_column("", "", ""); }, kSchema},
        {"drop_column table", [&] { driver->drop_column(db(), "t.x", ""); }, kTable},
        {"modify_column", [&] { driver->modify_column("", "", "", "INT", true, std::nullopt); }, kSchema},
        {"modify_column table",
         [&] { driver->modify_column(db(), "t.x", "", "INT", true, std::nullopt); }, kTable},
        {"add_column", [&] { driver->add_column("", "", "", "INT", true, std::nullopt); }, kSchema},
        {"rename_column", [&] { driver->rename_column(db(), "t.x", "", ""); }, kTable},
        {"delete_row", [&] { driver->delete_row("", "t.x", Json::parse(R"({"id": 1})")); }, kSchema},
        // Row edits check their column keys first.
        {"update_row", [&] { driver->update_row("", "", key, Json::parse(R"({"v": 1})")); },
         "Invalid input: column name contains illegal character '.': a.b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = error_of(c.call);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->display(), c.display);
    }
}

// libpq reads texts up to a NUL byte: sent as they are, "rows\0x" would
// name rows and a default "a\0b" would store 'a'.
TEST_F(PgEditTest, TextsHoldingNulAreRefused) {
    using namespace std::string_literals;
    // This one row is the baseline: the checks after the loop expect it unchanged and alone.
    driver->insert_row(db(), "rows", Json::parse(R"({"id": 1, "note": "a"})"));
    // The s suffix builds the string from the literal's full length, so the NUL and the x after it
    // are kept. Built from a plain char pointer, the text would end at rows.
    const std::string nul_table = "rows\0x"s;
    const std::string nul_schema = db() + "\0x"s;
    const std::string nul = "a\0b"s;
    const std::string bad_table = "Invalid input: table name contains illegal character '\\0': " + nul_table;
    const std::string bad_schema = "Invalid input: schema name contains illegal character '\\0': " + nul_schema;
    struct Case {
        const char* name;
        std::function<void()> call;
        // A std::string here, not a char pointer as in the other tests, because the expected
        // messages themselves contain a NUL and would be cut short.
        std::string display;
    };
    // The execute_query case shows the danger best: cut at the NUL, its text becomes DELETE FROM
    // rows without the WHERE, and the baseline row would be gone.
    const Case cases[] = {
        {"list_columns", [&] { driver->list_columns(db(), nul_table); }, bad_table},
        {"list_columns schema", [&] { driver->list_columns(nul_schema, "rows"); }, bad_schema},
        {"list_tables", [&] { driver->list_tables(nul_schema); }, bad_schema},
        {"list_foreign_keys", [&] { driver->list_foreign_keys(nul_schema); }, bad_schema},
        {"get_table_ddl", [&] { driver->get_table_ddl(db(), nul_table); }, bad_table},
        {"get_table_ddl schema", [&] { driver->get_table_ddl(nul_schema, "rows"); }, bad_schema},
        {"get_rows table", [&] { driver->get_rows(db(), nul_table, 10, 0, {}); }, bad_table},
        {"add_column", [&] { driver->add_column(db(), "rows", "d", "TEXT", true, nul); },
         "Invalid input: default value contains illegal character '\\0'"},
        {"modify_column", [&] { driver->modify_column(db(), "rows", "note", "TEXT", true, nul); },
         "Invalid input: default value contains illegal character '\\0'"},
        {"insert_row", [&] { driver->insert_row(db(), "rows", Json{{"id", 2}, {"note", nul}}); },
         "Invalid input: value for column note contains illegal character '\\0'"},
        {"update_row data", [&] { driver->update_row(db(), "rows", Json{{"id", 1}}, Json{{"note", nul}}); },
         "Invalid input: value for column note contains illegal character '\\0'"},
        {"update_row key", [&] { driver->update_row(db(), "rows", Json{{"note", nul}}, Json{{"id", 3}}); },
         "Invalid input: value for column note contains illegal character '\\0'"},
        {"delete_row", [&] { driver->delete_row(db(), "rows", Json{{"note", nul}}); },
         "Invalid input: value for column note contains illegal character '\\0'"},
        {"get_rows filter", [&] { driver->get_rows(db(), "rows", 10, 0, {{"", "note", "eq", nul}}); },
         "Invalid input: filter value contains illegal character '\\0'"},
        {"execute_query", [&] { driver->execute_query("DELETE FROM rows\0 WHERE id = 9"s, db()); },
         "Invalid input: query contains illegal character '\\0'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = error_of(c.call);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->display(), c.display);
    }
    // Covers the refused insert, update, delete and query together: no row 2, no changed note or
    // id, and row 1 still there.
    EXPECT_EQ(run("SELECT id, note FROM rows").rows, (std::vector<Json>{Json::array({1, "a"})}));
    EXPECT_EQ(driver->list_columns(db(), "rows").size(), 8u);
    // The default of note must still be null; a cut text would have left 'a' there. Filtering by
    // schema and column is enough, as only one table in this schema has a note.
    EXPECT_EQ(run("SELECT column_default FROM information_schema.columns WHERE table_schema = '" +
                  db() + "' AND column_name = 'note'").rows,
              (std::vector<Json>{Json::array({nullptr})}));
    // A NUL inside a document is written escaped, and the server judges it.
    const auto nested = error_of([&] { driver->insert_row(db(), "rows", Json{{"id", 4}, {"data", {{"k", nul}}}}); });
    ASSERT_TRUE(nested);
    // The Database kind shows that the refusal came from the server, since jsonb does not accept
    // an escaped NUL, and not from the driver's own check.
    EXPECT_EQ(nested->kind(), DbError::Kind::Database);
}

// numeric(40,0) keys sent as numbers, read as the bridge reads arguments,
// find their own row by every digit, past 64 bits or just below it: as
// float8 each would also match its neighbour.
TEST_F(PgEditTest, NumericKeysMatchByEveryDigit) {
    run("CREATE TABLE wide (k numeric(40,0) PRIMARY KEY, v text, d numeric, j jsonb)");
    // Two pairs of neighbours that differ by one in the last digit. The third key is 2^64 - 1, the
    // largest unsigned 64-bit value, while the first two have 38 digits. A float8 holds about 17
    // significant digits, so each pair would collapse into one value.
    const std::string keys[] = {"12345678901234567890123456789012345678", "12345678901234567890123456789012345679",
                                "18446744073709551615", "18446744073709551614"};
    for (const std::string& k : keys) driver->insert_row(db(), "wide", parse_json_exact(R"({"v":"old","k":)" + k + "}"));
    // Only one key of each pair is updated, so a match by rounded value would show up as a changed
    // neighbour.
    for (const std::string& k : {keys[0], keys[2]})
        driver->update_row(db(), "wide", parse_json_exact(R"({"k":)" + k + "}"),
                           parse_json_exact(R"({"v":"new","d":-0.12345678901234567890123,"j":{"n":123456789012345678901234567890}})"));
    // The casts to text let every digit be compared. ORDER BY names wide.k because a bare k would
    // mean the text output column, which sorts 123... before 184... although it is the larger
    // number.
    const auto rows = [&] { return run("SELECT k::text, v, d::text, j::text FROM wide ORDER BY wide.k").rows; };
    EXPECT_EQ(rows(), (std::vector<Json>{
                          Json::array({keys[3], "old", nullptr, nullptr}),
                          Json::array({keys[2], "new", "-0.12345678901234567890123", R"({"n": 123456789012345678901234567890})"}),
                          Json::array({keys[0], "new", "-0.12345678901234567890123", R"({"n": 123456789012345678901234567890})"}),
                          Json::array({keys[1], "old", nullptr, nullptr}),
                      }));
    // Now the neighbours that were not updated are deleted; two rows must remain, where a rounded
    // match would have removed all four.
    for (const std::string& k : {keys[1], keys[3]}) driver->delete_row(db(), "wide", parse_json_exact(R"({"k":)" + k + "}"));
    EXPECT_EQ(rows().size(), 2u);
    // Digits a column's type cannot hold are the server's refusal.
    const auto error = error_of([&] { driver->insert_row(db(), "rows", parse_json_exact(R"({"id":12345678901234567890123})")); });
    ASSERT_TRUE(error);
    // The message repeats all 23 digits, so the number reached the server unrounded.
    EXPECT_EQ(error->display(), "Database error: error returned from database: value \"12345678901234567890123\" is "
                                "out of range for type integer");
}

TEST_F(PgEditTest, ServerRefusalsOfValuesAreDatabaseErrors) {
    // Three different refusals: text that is no integer, text that is no date, and a boolean,
    // which keeps its own type and does not fit an integer column.
    for (const char* data : {R"({"id": "x"})", R"({"id": 1, "born": "yesterday-ish"})",
                             R"({"id": true})"}) {
        SCOPED_TRACE(data);
        const auto error = error_of([&] { driver->insert_row(db(), "rows", Json::parse(data)); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), DbError::Kind::Database);
    }
}

TEST_F(PgEditTest, ColumnsAreAddedRenamedChangedAndDropped) {
    // The row is there before the columns are added, so the reads below show that existing rows
    // receive the defaults.
    driver->insert_row(db(), "rows", Json::parse(R"({"id": 1})"));
    // The false makes the column NOT NULL, which an existing row can meet only through the
    // default. The apostrophe must be escaped on its way into the statement.
    driver->add_column(db(), "rows", "who", "varchar(50)", false, "O'Brien");
    driver->add_column(db(), "rows", "count me", "INTEGER", true, "0");
    EXPECT_EQ(run("SELECT who, \"count me\" FROM rows").rows[0], Json::array({"O'Brien", 0}));
    // The value is a, one backslash, b; it must be stored as it stands and not read as an escape.
    driver->add_column(db(), "rows", "slash", "text", true, "a\\b");
    EXPECT_EQ(run("SELECT slash FROM rows").rows[0], Json::array({"a\\b"}));

    driver->rename_column(db(), "rows", "count me", "counted");
    driver->modify_column(db(), "rows", "counted", "BIGINT", false, "5");
    driver->insert_row(db(), "rows", Json::parse(R"({"id": 2})"));
    // Row 2 was inserted without this column, so the 5 comes from the new default.
    EXPECT_EQ(run("SELECT counted FROM rows WHERE id = 2").rows[0], Json::array({5}));
    auto columns = driver->list_columns(db(), "rows");
    // Index 9 follows from the eight original columns at 0 to 7 and who at 8; renaming and
    // changing the type keep a column's place.
    EXPECT_EQ(columns[9].name, "counted");
    EXPECT_EQ(columns[9].dataType, "bigint");
    EXPECT_FALSE(columns[9].isNullable);

    driver->drop_column(db(), "rows", "slash");
    // Eight original columns and three added make eleven, less the one dropped.
    EXPECT_EQ(driver->list_columns(db(), "rows").size(), 10u);
    const auto gone = error_of([&] { driver->drop_column(db(), "rows", "slash"); });
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->kind(), DbError::Kind::Database);
}

// The type, nullability and default of a column change together or not at all.
TEST_F(PgEditTest, AFailedColumnChangeLeavesTheColumnAsItWas) {
    // The note holds 12, which converts to an integer, so only the default can make the change
    // below fail. If the type were changed on its own first, it would stick.
    driver->insert_row(db(), "rows", Json::parse(R"({"id": 1, "note": "12"})"));
    const auto bad_default = error_of([&] {
        driver->modify_column(db(), "rows", "note", "INTEGER", false, "not a number");
    });
    ASSERT_TRUE(bad_default);
    EXPECT_EQ(bad_default->kind(), DbError::Kind::Database);
    // A primary key column cannot be made nullable, while widening it to BIGINT alone would work,
    // so this again fails in just one part of the change.
    const auto key = error_of([&] { driver->modify_column(db(), "rows", "id", "BIGINT", true, std::nullopt); });
    ASSERT_TRUE(key);
    const auto columns = driver->list_columns(db(), "rows");
    // Indexes 0 and 4 are id and note; both must still have the type they were created with.
    EXPECT_EQ(columns[0].dataType, "integer");
    EXPECT_EQ(columns[4].dataType, "text");
    EXPECT_TRUE(columns[4].isNullable);
    // The connection is usable afterwards.
    EXPECT_EQ(run("SELECT note FROM rows").rows[0], Json::array({"12"}));
}

}  // namespace
}  // namespace qdb::test
