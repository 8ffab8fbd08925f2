// Queries, catalogue and paging against the peer: the statements it
// receives, the cells of every type and the failure texts.
#include "sqlserver_fixture.hpp"

namespace qdb::test {
namespace {

TEST(SqlServerQuery, CellsOfEveryType) {
    QDB_REQUIRE_MSSQL();
    struct Case {
        const char* type;
        Json value;
        const char* cell;      // JSON text of the cell
        const char* wire;      // dataType of the result column, as db-lib folds it
    };
    const Case cases[] = {
        {"bit", true, "true", "Bitn"},
        {"tinyint", 255, "255", "Intn"},
        {"smallint", -2, "-2", "Intn"},
        {"int", 7, "7", "Intn"},
        {"int4", 8, "8", "Int4"},
        {"bigint", -9000000000LL, "-9000000000", "Intn"},
        {"float", 2.5, "2.5", "Floatn"},
        {"real", 0.5, "0.5", "Floatn"},
        {"money", "12.3456", "12.3456", "Money"},
        {"smallmoney", "-1.5", "-1.5", "Money"},
        {"decimal(10,2)", "-123.45", "\"-123.45\"", "Decimaln"},
        {"numeric(20,0)", "12345678901234567890", "\"12345678901234567890\"", "Numericn"},
        {"datetime", "2024-02-29 13:14:15.500", "\"2024-02-29 13:14:15.500\"", "Datetimen"},
        {"datetime", Json{{"days", 0}, {"ticks", 1}}, "\"1900-01-01 00:00:00.003333333\"", "Datetimen"},
        {"smalldatetime", "2024-02-29 13:14:00", "\"2024-02-29 13:14:00\"", "Datetimen"},
        {"date", "0001-01-01", "\"0001-01-01\"", "Daten"},
        {"time(7)", "23:59:59.1234567", "\"23:59:59.123456700\"", "Timen"},
        {"datetime2(7)", "2024-01-02 12:00:00.0000001", "\"2024-01-02 12:00:00.000000100\"", "Datetime2"},
        {"datetime2(3)", "2024-01-02 12:00:00.500", "\"2024-01-02 12:00:00.500\"", "Datetime2"},
        {"datetime2(0)", "2024-01-02 12:00:00", "\"2024-01-02 12:00:00\"", "Datetime2"},
        // Stored as 10:00 UTC, two hours east.
        {"datetimeoffset(7)", "2024-01-02 12:00:00+02:00", "\"2024-01-02T12:00:00+02:00\"", "DatetimeOffsetn"},
        {"datetimeoffset(3)", "2024-01-01 00:30:00.250-05:30", "\"2024-01-01T00:30:00.250-05:30\"", "DatetimeOffsetn"},
        {"uniqueidentifier", "6f9619ff-8b86-d011-b42d-00c04fc964ff", "\"6F9619FF-8B86-D011-B42D-00C04FC964FF\"", "Guid"},
        {"nvarchar(20)", "h\xc3\xa9llo \xe4\xb8\x96", "\"h\xc3\xa9llo \xe4\xb8\x96\"", "NVarchar"},
        {"varchar(10)", "caf\xc3\xa9", "\"caf\xc3\xa9\"", "NVarchar"},
        {"char(3)", "abc", "\"abc\"", "NVarchar"},
        {"nchar(2)", "ab", "\"ab\"", "NVarchar"},
        {"varbinary(4)", "0x00ff10", "\"0x00ff10\"", "BigVarBin"},
        {"binary(2)", "0xbeef", "\"0xbeef\"", "BigVarBin"},
        {"xml", "<a>1</a>", "\"<a>1</a>\"", "NText"},
        {"ntext", "long \xc3\xa9", "\"long \xc3\xa9\"", "NText"},
        {"text", "old", "\"old\"", "NText"},
        {"image", "0x0102", "\"0x0102\"", "Image"},
        {"int", nullptr, "null", "Intn"},
        {"datetime2(7)", nullptr, "null", "Datetime2"},
        {"uniqueidentifier", nullptr, "null", "Guid"},
        {"nvarchar(10)", nullptr, "null", "NVarchar"},
        {"nvarchar(10)", "", "\"\"", "NVarchar"},
        {"xml", nullptr, "null", "NText"},
    };
    PeerUser user;
    Json columns = Json::array(), row = Json::array();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        columns.push_back(col(("c" + std::to_string(i)).c_str(), cases[i].type));
        columns.back()["nullable"] = std::string(cases[i].type) != "int4";
        row.push_back(cases[i].value);
    }
    user.answer("^SELECT all$", result(columns, Json::array({row})));
    auto driver = SqlServerDriver::connect(user.profile());
    const QueryResult r = driver->execute_query("SELECT all", std::nullopt);
    ASSERT_EQ(r.rows.size(), 1u);
    const Json cells = r.rows[0];
    ASSERT_EQ(cells.size(), std::size(cases));
    ASSERT_EQ(r.columns.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(dump_json(cells[i]), cases[i].cell) << cases[i].type;
        EXPECT_EQ(r.columns[i].dataType, cases[i].wire) << cases[i].type;
        EXPECT_EQ(r.columns[i].name, "c" + std::to_string(i));
        EXPECT_FALSE(r.columns[i].isNullable);
    }
}

TEST(SqlServerQuery, LongTextsArriveWhole) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    std::string big;
    for (int i = 0; i < 3000; ++i) big += "\xc3\xa9x";
    user.answer("^SELECT big$", result(Json::array({col("t", "nvarchar(max)")}), Json::array({Json::array({big})})));
    auto driver = SqlServerDriver::connect(user.profile());
    EXPECT_EQ(driver->execute_query("SELECT big", std::nullopt).rows[0][0], big);
}

TEST(SqlServerQuery, StatementKindsAndCounts) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    const Json one = result(Json::array({col("a", "int")}), Json::array({Json::array({1})}));
    user.answer("^SELECT\\*FROM t$", Json::array({Json{{"count", 4}}}));
    user.answer("^UPDATE t", Json::array({Json{{"count", 3}}}));
    user.answer("^UPDATE a; UPDATE b$", Json::array({Json{{"count", 2}}, Json{{"count", 3}}}));
    user.answer("^UPDATE x; SELECT y; UPDATE z$", Json::array({Json{{"count", 2}}, one[0], Json{{"count", 5}}}));
    user.answer("^EXEC quiet$", Json::array());
    user.answer("^SELECT none$", result(Json::array({col("a", "int")}), Json::array()));
    user.answer("^SELECT two$", Json::array({one[0], Json{{"result", {{"columns", Json::array({col("b", "int")})},
                                                                       {"rows", Json::array({Json::array({2})})}}}}}));
    user.answer("select 1 from t", one);
    auto driver = SqlServerDriver::connect(user.profile());

    auto r = driver->execute_query("  -- note\n/* block */ select 1 from t", std::nullopt);
    EXPECT_EQ(dump_rows(r), "[[1]]");
    EXPECT_EQ(r.columns.size(), 1u);
    r = driver->execute_query("SELECT*FROM t", std::nullopt);
    EXPECT_EQ(dump_rows(r), "[]");
    EXPECT_TRUE(r.columns.empty());
    EXPECT_EQ(r.affectedRows, 4u);
    EXPECT_EQ(driver->execute_query("UPDATE t SET a = 1", std::nullopt).affectedRows, 3u);
    // A batch answers the sum of the counts its statements reported.
    EXPECT_EQ(driver->execute_query("UPDATE a; UPDATE b", std::nullopt).affectedRows, 5u);
    EXPECT_EQ(driver->execute_query("UPDATE x; SELECT y; UPDATE z", std::nullopt).affectedRows, 8u);
    r = driver->execute_query("EXEC quiet", std::nullopt);
    EXPECT_TRUE(r.columns.empty());
    EXPECT_EQ(r.affectedRows, 0u);
    r = driver->execute_query("SELECT none", std::nullopt);
    EXPECT_TRUE(r.columns.empty());
    EXPECT_TRUE(r.rows.empty());
    r = driver->execute_query("SELECT two", std::nullopt);
    EXPECT_EQ(dump_rows(r), "[[1]]");
    EXPECT_EQ(r.columns[0].name, "a");
    // Every statement goes as sp_executesql with no declarations.
    for (const auto& e : user.log("rpc")) {
        EXPECT_EQ(e["proc"], "sp_executesql");
        EXPECT_EQ(e["params"].size(), 1u);
    }
}

TEST(SqlServerQuery, FailureTexts) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    user.answer("^SELECT bad$", Json::array({Json{{"error", {{"number", 208}, {"message", "Invalid object name 'bad'."},
                                                              {"class", 16}, {"state", 1}, {"line", 1}}}}}));
    user.answer("^SELECT cut$", Json::array({Json{{"result", {{"columns", Json::array({col("a", "int")})},
                                                              {"rows", Json::array({Json::array({1}), Json::array({2})})},
                                                              {"drop_after", 1}}}}}));
    user.set("databases", Json::array({"shop"}));
    auto driver = SqlServerDriver::connect(user.profile());
    EXPECT_EQ(error_of([&] { driver->execute_query("SELECT bad", std::nullopt); }),
              "Database error: Token error: 'Invalid object name 'bad'.' on server qdbpeer executing  on line 1 "
              "(code: 208, state: 1, class: 16)");
    const std::string cut = error_of([&] { driver->execute_query("SELECT cut", std::nullopt); });
    EXPECT_EQ(cut.rfind("Database error: An error occured during the attempt of performing I/O: ", 0), 0u) << cut;
    // A database that does not exist: the USE fails, the statement is not sent.
    const std::string use = error_of([&] { driver->execute_query("SELECT 1", "nowhere"); });
    EXPECT_NE(use.find("(code: 911,"), std::string::npos) << use;
    EXPECT_EQ(user.requests().back(), "batch: USE [nowhere]");
}

TEST(SqlServerCatalogue, StatementsAndRows) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    user.answer("^SELECT name FROM sys.databases",
                result(Json::array({col("name", "nvarchar(128)")}), Json::array({Json::array({"shop"}), Json::array({nullptr}), Json::array({"zoo"})})));
    user.answer("INFORMATION_SCHEMA.TABLES WHERE",
                result(Json::array({col("TABLE_NAME", "nvarchar(128)"), col("TABLE_TYPE", "varchar(10)")}),
                       Json::array({Json::array({"orders", "BASE TABLE"}), Json::array({"v", "VIEW"})})));
    user.answer("IS_PRIMARY_KEY",
                result(Json::array({col("COLUMN_NAME", "nvarchar(128)"), col("DATA_TYPE", "nvarchar(128)"),
                                    col("IS_NULLABLE", "varchar(3)"), col("IS_PRIMARY_KEY", "bit")}),
                       Json::array({Json::array({"id", "int", "NO", true}), Json::array({"note", "nvarchar", "YES", false})})));
    user.answer("foreign_key_columns fkc JOIN",
                result(Json::array({col("TABLE_NAME", "nvarchar(128)"), col("COLUMN_NAME", "nvarchar(128)"),
                                    col("REFERENCED_TABLE", "nvarchar(128)"), col("REFERENCED_COLUMN", "nvarchar(128)")}),
                       Json::array({Json::array({"lines", "order_id", "orders", "id"})})));
    auto driver = SqlServerDriver::connect(user.profile());

    EXPECT_EQ(driver->list_databases(), (std::vector<std::string>{"shop", "zoo"}));
    const auto tables = driver->list_tables("shop");
    ASSERT_EQ(tables.size(), 2u);
    EXPECT_EQ(to_json(tables[1]), Json::parse(R"({"name":"v","tableType":"VIEW","rowCount":null})"));
    const auto columns = driver->list_columns("shop", "orders");
    ASSERT_EQ(columns.size(), 2u);
    EXPECT_EQ(to_json(columns[0]), Json::parse(R"({"name":"id","dataType":"int","isNullable":false,"isPrimaryKey":true})"));
    EXPECT_EQ(to_json(columns[1]), Json::parse(R"({"name":"note","dataType":"nvarchar","isNullable":true,"isPrimaryKey":false})"));
    const auto keys = driver->list_foreign_keys("shop");
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(to_json(keys[0]), Json::parse(R"({"tableName":"lines","columnName":"order_id","referencedTable":"orders","referencedColumn":"id"})"));

    const auto rpcs = user.log("rpc");
    std::vector<std::string> texts;
    for (const auto& e : rpcs) texts.push_back(e["params"][0]["value"]);
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "SELECT name FROM sys.databases WHERE database_id > 4 ORDER BY name");
    EXPECT_EQ(texts[1], "SELECT TABLE_NAME, TABLE_TYPE FROM [shop].INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = 'dbo' ORDER BY TABLE_NAME");
    EXPECT_EQ(texts[2],
              "SELECT c.COLUMN_NAME, c.DATA_TYPE, c.IS_NULLABLE, CAST(CASE WHEN pk.COLUMN_NAME IS NOT NULL THEN 1 ELSE 0 END AS BIT) AS "
              "IS_PRIMARY_KEY FROM [shop].INFORMATION_SCHEMA.COLUMNS c LEFT JOIN ( SELECT ku.COLUMN_NAME FROM "
              "[shop].INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc JOIN [shop].INFORMATION_SCHEMA.KEY_COLUMN_USAGE ku ON tc.CONSTRAINT_NAME = "
              "ku.CONSTRAINT_NAME WHERE tc.CONSTRAINT_TYPE = 'PRIMARY KEY' AND tc.TABLE_SCHEMA = 'dbo' AND tc.TABLE_NAME = @P1 ) pk ON "
              "c.COLUMN_NAME = pk.COLUMN_NAME WHERE c.TABLE_SCHEMA = 'dbo' AND c.TABLE_NAME = @P1 ORDER BY c.ORDINAL_POSITION");
    EXPECT_EQ(rpcs[2]["params"][1]["value"], "@P1 nvarchar(4000)");
    EXPECT_EQ(rpcs[2]["params"][2]["value"], "orders");
    EXPECT_NE(texts[3].find("FROM [shop].sys.foreign_key_columns fkc"), std::string::npos) << texts[3];

    EXPECT_EQ(error_of([&] { driver->list_tables("a.b"); }),
              "Invalid input: database name contains illegal character '.': a.b");
}

TEST(SqlServerPaging, KeyOrderFiltersAndFlags) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    user.answer("IS_PRIMARY_KEY",
                result(Json::array({col("COLUMN_NAME", "nvarchar(128)"), col("DATA_TYPE", "nvarchar(128)"),
                                    col("IS_NULLABLE", "varchar(3)"), col("IS_PRIMARY_KEY", "bit")}),
                       Json::array({Json::array({"id", "int", "NO", true}), Json::array({"a", "nvarchar", "YES", false})})));
    user.answer("^SELECT \\* FROM \\[shop\\]\\.\\[dbo\\]\\.\\[t\\]",
                result(Json::array({col("id", "int"), col("a", "nvarchar(10)"), col("extra", "int")}),
                       Json::array({Json::array({1, "x", 5})})));
    auto driver = SqlServerDriver::connect(user.profile());
    const std::vector<FilterCondition> filters = {{"and", "a", "is_null", std::nullopt}, {"or", "a", "eq", "x"}, {"and", "id", "gt", ""}};
    const QueryResult r = driver->get_rows("shop", "t", 100, 200, filters);
    EXPECT_EQ(dump_rows(r), R"([[1,"x",5]])");
    ASSERT_EQ(r.columns.size(), 3u);
    EXPECT_EQ(to_json(r.columns[0]), Json::parse(R"({"name":"id","dataType":"Intn","isNullable":false,"isPrimaryKey":true})"));
    EXPECT_EQ(to_json(r.columns[1]), Json::parse(R"({"name":"a","dataType":"NVarchar","isNullable":true,"isPrimaryKey":false})"));
    EXPECT_EQ(to_json(r.columns[2]), Json::parse(R"({"name":"extra","dataType":"Intn","isNullable":false,"isPrimaryKey":false})"));
    const auto page = user.log("rpc").back();
    EXPECT_EQ(page["params"][0]["value"],
              "SELECT * FROM [shop].[dbo].[t] WHERE [a] IS NULL OR [a] = @P1 AND [id] > N'' ORDER BY [id] OFFSET 200 ROWS FETCH NEXT 100 ROWS ONLY");
    EXPECT_EQ(page["params"][1]["value"], "@P1 nvarchar(4000)");
    EXPECT_EQ(page["params"][2]["value"], "x");

    EXPECT_EQ(error_of([&] { driver->get_rows("shop", "t", 1, 0, {{"and", "a;", "eq", "x"}}); }),
              "Invalid input: filter column name contains illegal character ';': a;");
    EXPECT_EQ(error_of([&] { driver->get_rows("shop", "t", 1, 0, {{"and", "a", "nope", "x"}}); }),
              "Invalid input: Unknown filter operator: nope");
    EXPECT_EQ(error_of([&] { driver->get_rows("shop", "a]b", 1, 0, {}); }),
              "Invalid input: table name contains illegal character ']': a]b");
}

TEST(SqlServerPaging, TableWithoutKeyAndEmptyPage) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    user.answer("IS_PRIMARY_KEY",
                result(Json::array({col("COLUMN_NAME", "nvarchar(128)"), col("DATA_TYPE", "nvarchar(128)"),
                                    col("IS_NULLABLE", "varchar(3)"), col("IS_PRIMARY_KEY", "bit")}),
                       Json::array({Json::array({"a", "int", "YES", false})})));
    user.answer("^SELECT \\* FROM", result(Json::array({col("a", "int")}), Json::array()));
    auto driver = SqlServerDriver::connect(user.profile());
    const QueryResult r = driver->get_rows("shop", "order items", 100, 900, {});
    EXPECT_TRUE(r.rows.empty());
    EXPECT_TRUE(r.columns.empty());
    const auto page = user.log("rpc").back();
    EXPECT_EQ(page["params"][0]["value"],
              "SELECT * FROM [shop].[dbo].[order items] ORDER BY (SELECT NULL) OFFSET 900 ROWS FETCH NEXT 100 ROWS ONLY");
    EXPECT_EQ(page["params"].size(), 1u);
}

}  // namespace
}  // namespace qdb::test
