// The statements of row edits, column changes and paging, the statement
// kinds, the DDL text and the FreeTDS configuration, without a server.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "call_error.hpp"
#include "db/error.hpp"
#include "db/sqlserver/sqlserver.hpp"
#include "db/sqlserver/sqlserver_config.hpp"
#include "db/sqlserver/sqlserver_statements.hpp"

namespace qdb::mssql {
namespace {

using qdb::test::error_of;

// Placeholders are numbered from left to right through the statement text, and the parameter list
// follows the same order. A null takes neither a number nor a parameter, because it is written
// into the text as NULL.
TEST(SqlServerEdits, StatementsNumberTheirValuesAndWriteNullsInline) {
    auto ins = insert_statement("db", "t", Json::parse(R"({"name":"x","age":3})"));
    EXPECT_EQ(ins.sql, "INSERT INTO [db].[dbo].[t] ([name], [age]) VALUES (@P1, @P2)");
    EXPECT_EQ(ins.params, (std::vector<SqlServerParam>{std::string("x"), std::int64_t{3}}));

    // The null for b is skipped in the count: a takes @P1, c takes @P2, and the key, which stands
    // after the SET list, takes @P3. The parameters are therefore 1, "z", 7, with the key value
    // last.
    auto upd = update_statement("db", "t", Json::parse(R"({"id":7})"),
                                Json::parse(R"({"a":1,"b":null,"c":"z"})"));
    EXPECT_EQ(upd.sql, "UPDATE [db].[dbo].[t] SET [a] = @P1, [b] = NULL, [c] = @P2 WHERE [id] = @P3");
    EXPECT_EQ(upd.params,
              (std::vector<SqlServerParam>{std::int64_t{1}, std::string("z"), std::int64_t{7}}));

    // Several key members are joined with AND in the order of the JSON object, so a row must match
    // the whole key to be deleted.
    auto del = delete_statement("db", "t", Json::parse(R"({"k1":1,"k2":"a"})"));
    EXPECT_EQ(del.sql, "DELETE FROM [db].[dbo].[t] WHERE [k1] = @P1 AND [k2] = @P2");

    // A nested object is bound as one text, its compact JSON. The null next to it leaves no gap,
    // so the list holds that single parameter.
    auto nested = insert_statement("db", "t", Json::parse(R"({"doc":{"a":[1,2]},"n":null})"));
    EXPECT_EQ(nested.sql, "INSERT INTO [db].[dbo].[t] ([doc], [n]) VALUES (@P1, NULL)");
    EXPECT_EQ(nested.params, (std::vector<SqlServerParam>{std::string(R"({"a":[1,2]})")}));
}

TEST(SqlServerEdits, EmptyTextsAreInlinedAndOnlyPlaceholdersRenumbered) {
    struct Case {
        const char* sql;
        const char* inlined;
    };
    // @P1 is an empty text, @P2 "x": @P2 becomes @P1, except as text.
    const Case cases[] = {
        {"SET [a] = @P1, [b] = @P2", "SET [a] = N'', [b] = @P1"},
        {"SET [k@P1] = @P2 WHERE [k@P2] = @P1", "SET [k@P1] = @P1 WHERE [k@P2] = N''"},
        {"SET [a]]@P2] = @P2", "SET [a]]@P2] = @P1"},
        {"SELECT '@P2', N'it''s @P1', \"q@P2\"\"@P1\" WHERE x = @P2", "SELECT '@P2', N'it''s @P1', \"q@P2\"\"@P1\" WHERE x = @P1"},
        {"SET [open@P2", "SET [open@P2"},
    };
    for (const Case& c : cases) {
        // Numbers follow the position in the parameter list and not the place in the text. In the
        // second case @P2 stands first, yet it becomes @P1 and the later @P1 becomes N''.
        // Bracketed names, quoted texts and quoted names are copied unchanged, with a doubled
        // closing sign read as part of the name or text. A bracket that is never closed runs to
        // the end, so nothing after it counts as a placeholder.
        const Statement statement{c.sql, {std::string(), std::string("x")}};
        const Statement inlined = inline_empty_texts(statement);
        EXPECT_EQ(inlined.sql, c.inlined) << c.sql;
        // The empty text leaves the list even where its placeholder does not occur in the text, so
        // the remaining numbers still fit the shorter list.
        EXPECT_EQ(inlined.params, (std::vector<SqlServerParam>{std::string("x")})) << c.sql;
    }
}

// Where a call has more than one thing wrong, the expected text shows which check runs first. With
// arrays for both arguments the primary key is named and not the data. With bad names in both
// objects the data column a' is reported before the key column k].
TEST(SqlServerEdits, RefusalsComeInTheirOrder) {
    struct Case {
        std::function<void()> call;
        const char* text;
    };
    // The cases that capture this object do so by reference, so it must outlive the loop that runs
    // them.
    const Json obj = Json::parse(R"({"a":1})");
    const Case cases[] = {
        {[] { insert_statement("db", "t", Json::array()); }, "Invalid input: Expected JSON object"},
        {[] { insert_statement("db", "t", Json::object()); },
         "Invalid input: INSERT requires at least one column"},
        {[] { update_statement("db", "t", Json::array(), Json::array()); },
         "Invalid input: Expected JSON object for primary key"},
        {[&] { update_statement("db", "t", obj, Json(3)); },
         "Invalid input: Expected JSON object for data"},
        {[&] { update_statement("db", "t", obj, Json::object()); },
         "Invalid input: UPDATE requires at least one column and a primary key"},
        {[] { delete_statement("db", "t", Json::object()); },
         "Invalid input: DELETE requires a primary key filter"},
        {[] { delete_statement("db", "t", Json("k")); },
         "Invalid input: Expected JSON object for primary key"},
        // Member names before the database and the table.
        {[] { insert_statement("", "t", Json::parse(R"({"a;":1})")); },
         "Invalid input: column name contains illegal character ';': a;"},
        {[] { update_statement("db", "t", Json::parse(R"({"k]":1})"), Json::parse(R"({"a'":1})")); },
         "Invalid input: column name contains illegal character '\\'': a'"},
        {[&] { delete_statement("", "t", obj); }, "Invalid input: database name is empty"},
        {[&] { insert_statement("db", std::string(129, 't'), obj); },
         "Invalid input: table name is too long (>128 chars)"},
    };
    // The message shows the offending character in a quoted form, so a single quote appears there
    // with a backslash in front of it.
    for (const auto& c : cases) EXPECT_EQ(error_of(c.call), c.text);
}

// A default is written as a Unicode text literal whatever the column type, so 0 for an INT column
// becomes N'0' and the server converts it. An absent default writes no DEFAULT clause, while an
// empty one writes DEFAULT N''; the two must stay distinct.
TEST(SqlServerColumns, StatementTexts) {
    EXPECT_EQ(add_column_sql("db", "t", "qty", "INT", false, "0"),
              "ALTER TABLE [db].[dbo].[t] ADD [qty] INT NOT NULL DEFAULT N'0'");
    EXPECT_EQ(add_column_sql("db", "t", "c", "nvarchar(100)", true, std::nullopt),
              "ALTER TABLE [db].[dbo].[t] ADD [c] nvarchar(100) NULL");
    EXPECT_EQ(add_column_sql("db", "t", "c", "nvarchar(10)", true, "it's"),
              "ALTER TABLE [db].[dbo].[t] ADD [c] nvarchar(10) NULL DEFAULT N'it''s'");
    EXPECT_EQ(add_column_sql("db", "t", "c", "INT", true, ""),
              "ALTER TABLE [db].[dbo].[t] ADD [c] INT NULL DEFAULT N''");
    EXPECT_EQ(drop_column_sql("db", "t", "c"), "ALTER TABLE [db].[dbo].[t] DROP COLUMN [c]");

    // The names travel as parameters here, not as bracketed identifiers. The first is one dotted
    // path from the database to the column, and the second is the bare new name.
    const auto rename = rename_column_statement("db", "t", "a", "b");
    EXPECT_EQ(rename.sql, "EXEC sp_rename @P1, @P2, @P3");
    EXPECT_EQ(rename.params, (std::vector<SqlServerParam>{std::string("db.dbo.t.a"),
                                                          std::string("b"), std::string("COLUMN")}));

    // ALTER COLUMN accepts no DEFAULT clause in SQL Server, so a default needs a second statement
    // that adds it as a constraint. The type change comes first in the list, and without a default
    // it is the only statement.
    EXPECT_EQ(modify_column_sql("db", "t", "c", "BIGINT", false, "1"),
              (std::vector<std::string>{"ALTER TABLE [db].[dbo].[t] ALTER COLUMN [c] BIGINT NOT NULL",
                                        "ALTER TABLE [db].[dbo].[t] ADD DEFAULT N'1' FOR [c]"}));
    EXPECT_EQ(modify_column_sql("db", "t", "c", "DECIMAL(10,2)", true, std::nullopt),
              (std::vector<std::string>{"ALTER TABLE [db].[dbo].[t] ALTER COLUMN [c] DECIMAL(10,2) NULL"}));
}

// The allowlist is matched on the type word without its size, so VARCHAR2(10) is reported as
// VARCHAR2. An illegal character is reported ahead of the words around it, as with the semicolon
// after INT. These calls only build text, so a refusal needs no connection.
TEST(SqlServerColumns, TypesAndNamesAreRefusedBeforeAnythingIsSent) {
    struct Case {
        std::function<void()> call;
        const char* text;
    };
    const Case cases[] = {
        {[] { add_column_sql("db", "t", "c", "JSON", true, std::nullopt); },
         "Invalid input: data_type JSON is not in the allowlist for this driver"},
        {[] { add_column_sql("db", "t", "c", "VARCHAR2(10)", true, std::nullopt); },
         "Invalid input: data_type VARCHAR2 is not in the allowlist for this driver"},
        {[] { add_column_sql("db", "t", "c", "INT; DROP TABLE x", true, std::nullopt); },
         "Invalid input: data_type contains illegal character ';'"},
        // The shared tail check: no second clause after the type.
        {[] { modify_column_sql("db", "t", "c", "INT NOT NULL DEFAULT 1", true, std::nullopt); },
         "Invalid input: data_type contains unexpected word NOT"},
        {[] { add_column_sql("", "t", "c", "INT", true, std::nullopt); },
         "Invalid input: database name is empty"},
        {[] { add_column_sql("db", "t", "c]", "INT", true, std::nullopt); },
         "Invalid input: column name contains illegal character ']': c]"},
        {[] { rename_column_statement("db", "t", "a", "b.c"); },
         "Invalid input: column name contains illegal character '.': b.c"},
        {[] { drop_column_sql("db", "t;", "c"); },
         "Invalid input: table name contains illegal character ';': t;"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.call), c.text);
}

TEST(SqlServerPaging, OrderByTheKeyWhenThereIsOne) {
    // An empty clause adds no WHERE. SQL Server allows OFFSET only after ORDER BY, so a table
    // without a key is ordered by (SELECT NULL), which satisfies the syntax but promises no row
    // order. The limit is passed before the offset: 100, 200 gives OFFSET 200 and FETCH NEXT 100.
    const WhereClause none;
    EXPECT_EQ(page_sql("[db].[dbo].[t]", none, {}, 100, 200),
              "SELECT * FROM [db].[dbo].[t] ORDER BY (SELECT NULL) OFFSET 200 ROWS FETCH NEXT 100 "
              "ROWS ONLY");
    const WhereClause where = build_where_clause({{"and", "a", "eq", "x"}}, '[', ']',
                                                 PlaceholderStyle::AtP);
    // Key columns keep their given order, and a closing bracket in a name is doubled, so k]2
    // becomes [k]]2]. The table text is passed in already bracketed and is used as it stands.
    EXPECT_EQ(page_sql("[db].[dbo].[t]", where, {"k1", "k]2"}, 10, 0),
              "SELECT * FROM [db].[dbo].[t] WHERE [a] = @P1 ORDER BY [k1], [k]]2] OFFSET 0 ROWS "
              "FETCH NEXT 10 ROWS ONLY");
}

// Leading blanks and comments are skipped before the first word is judged, and its case does not
// matter. For WITH the statement behind the common table expression decides: the one ending in
// SELECT returns rows, the DELETE does not, although its subquery also contains SELECT. An empty
// text or an unclosed comment leaves no word to judge, and the answer is false.
TEST(SqlServerQueries, StatementKinds) {
    struct Case {
        const char* sql;
        bool rows;
    };
    std::string long_with = "WITH x AS (SELECT 1 AS a) INSERT INTO t SELECT a FROM x";
    // The string must reach its full length, 64 times 19 characters more, before the table below
    // takes its c_str(). Growing it afterwards could move the buffer and leave that pointer
    // dangling.
    for (int i = 0; i < 64; ++i) long_with += " UNION ALL SELECT 1";
    const Case cases[] = {
        {"  -- note\n/* block */ select * from t", true},
        {"SELECT*FROM t", false},
        {"EXEC sp_who", true},
        {"execute p", true},
        {"VALUES (1)", true},
        {"WITH x AS (SELECT 1 AS a) SELECT * FROM x", true},
        {"WITH x AS (SELECT 1 AS a) DELETE FROM t WHERE a IN (SELECT a FROM x)", false},
        {long_with.c_str(), true},
        {"UPDATE t SET a = 1", false},
        {"", false},
        {"/* unclosed select", false},
    };
    for (const auto& c : cases) EXPECT_EQ(statement_returns_rows(c.sql), c.rows) << c.sql;
}

// A length of -1 stands for MAX, and a text type without a length is written bare. Precision is
// written only together with a scale and only for decimal types: decimal with 18 and 2 gives
// DECIMAL(18,2), numeric with 18 alone gives NUMERIC, and int ignores its 10 and 0.
TEST(SqlServerDdl, TypesKeepTheirSizes) {
    struct Case {
        DdlColumn column;
        const char* text;
    };
    const Case cases[] = {
        {{"c", "varchar", 50, {}, {}, {}, {}}, "VARCHAR(50)"},
        {{"c", "nvarchar", -1, {}, {}, {}, {}}, "NVARCHAR(MAX)"},
        {{"c", "nchar", 10, {}, {}, {}, {}}, "NCHAR(10)"},
        {{"c", "decimal", {}, 18, 2, {}, {}}, "DECIMAL(18,2)"},
        {{"c", "numeric", {}, 18, {}, {}, {}}, "NUMERIC"},
        {{"c", "int", {}, 10, 0, {}, {}}, "INT"},
        {{"c", "varbinary", 16, {}, {}, {}, {}}, "VARBINARY(16)"},
        {{"c", "varbinary", -1, {}, {}, {}, {}}, "VARBINARY(MAX)"},
        {{"c", "binary", 8, {}, {}, {}, {}}, "BINARY(8)"},
        {{"c", "datetime2", {}, {}, 3, {}, {}}, "DATETIME2"},
        {{"c", "Char", {}, {}, {}, {}, {}}, "CHAR"},
    };
    for (const auto& c : cases) EXPECT_EQ(ddl_type_text(c.column), c.text) << c.column.data_type;
}

TEST(SqlServerDdl, AssemblesColumnsKeyAndForeignKeys) {
    // Only "NO" writes NOT NULL; "YES" and an absent value both write nothing. The default is SQL
    // text already, so ((0)) is copied without quoting.
    const std::vector<DdlColumn> columns = {
        {"id", "int", {}, 10, 0, "NO", {}},
        {"qty", "int", {}, 10, 0, "NO", "((0))"},
        {"note", "nvarchar", 200, {}, {}, "YES", {}},
        {"a]b", "int", {}, {}, {}, {}, {}},
    };
    // Rows with the same constraint name form one foreign key, whose column pairs follow the row
    // order. The referenced schema and table come from the group's first row, so "other" and
    // "ignored" must not show up in the result.
    const std::vector<DdlForeignKey> fks = {
        {"FK_o_c", "customer_id", "dbo", "customers", "id"},
        {"FK_pair", "x", "dbo", "pairs", "px"},
        {"FK_pair", "y", "other", "ignored", "py"},
    };
    // The database arrives already bracketed, while the table name arrives raw and gets its
    // bracket doubled here. Passing a bracketed table name would quote it twice.
    EXPECT_EQ(assemble_table_ddl("[db]", "a]b", columns, {"id", "qty"}, fks),
              "CREATE TABLE [db].[dbo].[a]]b] (\n"
              "  [id] INT NOT NULL,\n"
              "  [qty] INT NOT NULL DEFAULT ((0)),\n"
              "  [note] NVARCHAR(200),\n"
              "  [a]]b] INT,\n"
              "  PRIMARY KEY ([id], [qty]),\n"
              "  CONSTRAINT [FK_o_c] FOREIGN KEY ([customer_id]) REFERENCES [dbo].[customers] ([id]),\n"
              "  CONSTRAINT [FK_pair] FOREIGN KEY ([x], [y]) REFERENCES [dbo].[pairs] ([px], [py])\n"
              ");");
}

// Only the exact lower-case texts "required" and "mandatory" give Required in these cases. Another
// case, a leading blank, an empty text or no value at all gives Off.
TEST(SqlServerConfig, EncryptTextsMapByteForByte) {
    struct Case {
        std::optional<std::string> encrypt;
        Encryption level;
    };
    const Case cases[] = {
        {std::nullopt, Encryption::Off},        {"optional", Encryption::Off},
        {"off", Encryption::Off},               {"Off", Encryption::Off},
        {"true", Encryption::Off},              {"", Encryption::Off},
        {"Required", Encryption::Off},          {"required", Encryption::Required},
        {"mandatory", Encryption::Required},    {" required", Encryption::Off},
    };
    for (const auto& c : cases)
        EXPECT_EQ(encryption_from(c.encrypt), c.level) << c.encrypt.value_or("(absent)");
    // Off does not forbid encryption: in FreeTDS "request" uses it when the server offers it,
    // while "require" fails the log-in without it.
    EXPECT_EQ(freetds_encryption(Encryption::Off), "request");
    EXPECT_EQ(freetds_encryption(Encryption::Required), "require");
}

TEST(SqlServerConfig, ProfileFieldsAndTheirDefaults) {
    ConnectionConfig p;
    p.host = ".";
    p.port = 1500;
    p.username = "";
    p.password = "";
    p.database = "";
    p.appName = "";
    p.instanceName = "SQLEXPRESS";
    // Empty texts in the profile become absent settings, so no blank database or application name
    // is passed on. The certificate flag has not been set at this point, which shows that the
    // default is to trust. The host "." is turned into localhost by connect_host().
    TdsClientConfig c = sqlserver_config(p);
    EXPECT_EQ(connect_host(c), "localhost");
    EXPECT_EQ(c.port, 1500);
    EXPECT_FALSE(c.database);
    EXPECT_FALSE(c.app_name);
    EXPECT_EQ(c.instance_name, "SQLEXPRESS");
    EXPECT_TRUE(c.trust_server_certificate);
    EXPECT_EQ(c.encryption, Encryption::Off);
    p.trustServerCertificate = false;
    p.database = "shop";
    p.appName = "quenfeldb";
    c = sqlserver_config(p);
    EXPECT_FALSE(c.trust_server_certificate);
    EXPECT_EQ(c.database, "shop");
    EXPECT_EQ(c.app_name, "quenfeldb");
}

TEST(SqlServerConfig, SectionCarriesTheSettingsAndNoSecret) {
    TdsClientConfig c;
    c.host = "db.example";
    c.port = 1433;
    c.password = "s3cret";
    c.encryption = Encryption::Required;
    c.trust_server_certificate = false;
    // The body holds one "key = value" line for each setting, with the timeout as a plain number
    // of seconds. The searches include the line end, so a longer value such as port = 14330 would
    // not pass.
    const std::string body = conf_section_body(c, std::chrono::seconds(15));
    EXPECT_NE(body.find("host = db.example\n"), std::string::npos);
    EXPECT_NE(body.find("port = 1433\n"), std::string::npos);
    EXPECT_NE(body.find("encryption = require\n"), std::string::npos);
    EXPECT_NE(body.find("ca file = system\n"), std::string::npos);
    EXPECT_NE(body.find("connect timeout = 15\n"), std::string::npos);
    // The section ends up in a file on disk, so the password must stay out of it.
    EXPECT_EQ(body.find("s3cret"), std::string::npos);
    // The "ca file" line turns on certificate checking against the system's authorities, so it has
    // to vanish when the certificate is trusted without a check.
    c.trust_server_certificate = true;
    EXPECT_EQ(conf_section_body(c, std::chrono::seconds(15)).find("ca file"), std::string::npos);

    // A line break in the host would start a setting of its own, and # and ; begin comments in a
    // FreeTDS file. Such hosts are refused, not escaped.
    for (const char* host : {"a\nb", "a#b", "a;b", "a\tb"}) {
        c.host = host;
        EXPECT_NE(error_of([&] { conf_section_body(c, std::chrono::seconds(15)); })
                      .find("Invalid input: host contains illegal character"),
                  std::string::npos)
            << host;
    }
    // One byte over the limit of 240, so this meets the length check at its edge.
    c.host = std::string(241, 'h');
    EXPECT_EQ(error_of([&] { conf_section_body(c, std::chrono::seconds(15)); }),
              "Invalid input: host is too long (>240 bytes)");
}

// FreeTDS finds its file through the environment, which is set once at
// start-up: a log-in on a worker thread never changes it.
TEST(SqlServerConfig, TheEnvironmentNamesTheFileBeforeAnyLogIn) {
    SqlServerDriver::prepare_environment();
    const char* named = std::getenv("FREETDSCONF");
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(std::string(named), FreeTdsConf::instance().path().string());
    // The file has to exist as well as be named, before any section has been asked for here.
    EXPECT_TRUE(std::filesystem::exists(named));
}

TEST(SqlServerConfig, OneFileWithASectionPerSettingWhileInUse) {
    auto& conf = FreeTdsConf::instance();
    // This test reads the variable without setting it, so prepare_environment() must have run
    // earlier in the same process.
    const char* named = std::getenv("FREETDSCONF");
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(conf.path().string(), named);
    // The configuration object is shared by the whole process and may already hold sections, so
    // the counts below are relative to this one.
    const std::size_t before = conf.section_count();
    const std::string a = conf.acquire("\thost = a\n");
    const std::string a2 = conf.acquire("\thost = a\n");
    const std::string b = conf.acquire("\thost = b\n");
    EXPECT_EQ(a, a2);
    EXPECT_NE(a, b);
    // Three acquisitions but two different bodies: equal bodies share one section and one name,
    // and each acquisition counts as a hold that needs its own release.
    EXPECT_EQ(conf.section_count(), before + 2);
    // The file is opened anew at each call, so the checks see what acquire() and release() have
    // written to disk, not what the object remembers.
    auto read = [&] {
        std::ifstream in(conf.path());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    EXPECT_NE(read().find("[" + a + "]\n\thost = a\n"), std::string::npos);
    conf.release(a);
    EXPECT_NE(read().find("[" + a + "]"), std::string::npos);  // still held once
    // This is the second release for the first body, so its hold count reaches zero and the
    // section leaves the file.
    conf.release(a2);
    conf.release(b);
    EXPECT_EQ(read().find("[" + a + "]"), std::string::npos);
    EXPECT_EQ(conf.section_count(), before);
}

}  // namespace
}  // namespace qdb::mssql
