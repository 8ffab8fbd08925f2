// Row edits, column changes and the DDL text against the peer.
#include <chrono>
#include <future>
#include <thread>

#include "sqlserver_fixture.hpp"

namespace qdb::test {
namespace {

using namespace std::chrono_literals;

Json last_rpc(const PeerUser& user) { return user.log("rpc").back(); }

TEST(SqlServerEdit, ValuesTravelAsParametersAndNullsInline) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    user.answer("^INSERT INTO", Json::array({Json{{"count", 1}}}));
    user.answer("^UPDATE", Json::array({Json{{"count", 1}}}));
    auto driver = SqlServerDriver::connect(user.profile());
    std::string long_text(5000, 'y');
    long_text += "\xc3\xa9";
    driver->insert_row("db", "t", Json{{"name", "x"}, {"age", 3}, {"gone", nullptr}, {"note", long_text}, {"ok", true}, {"r", 0.5}});
    Json rpc = last_rpc(user);
    EXPECT_EQ(rpc["params"][0]["value"], "INSERT INTO [db].[dbo].[t] ([name], [age], [gone], [note], [ok], [r]) VALUES (@P1, @P2, NULL, @P3, @P4, @P5)");
    EXPECT_EQ(rpc["params"][1]["value"], "@P1 nvarchar(4000),@P2 bigint,@P3 nvarchar(max),@P4 bit,@P5 float(53)");
    EXPECT_EQ(rpc["params"][2]["value"], "x");
    EXPECT_EQ(rpc["params"][3]["value"], 3);
    EXPECT_EQ(rpc["params"][4]["value"], long_text);  // not cut at 4,000
    EXPECT_EQ(rpc["params"][5]["value"], true);
    EXPECT_EQ(rpc["params"][6]["value"], 0.5);
    EXPECT_EQ(rpc["database"], "db");

    driver->update_row("db", "t", Json{{"id", 7}}, Json{{"a", ""}, {"b", nullptr}, {"doc", {{"k", 1}}}});
    rpc = last_rpc(user);
    EXPECT_EQ(rpc["params"][0]["value"], "UPDATE [db].[dbo].[t] SET [a] = N'', [b] = NULL, [doc] = @P1 WHERE [id] = @P2");
    EXPECT_EQ(rpc["params"][2]["value"], "{\"k\":1}");
    EXPECT_EQ(rpc["params"][3]["value"], 7);
}

TEST(SqlServerEdit, AnEditThatReachesNoRowFails) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    user.answer("^UPDATE|^DELETE", Json::array({Json{{"count", 0}}}));
    user.answer("^INSERT", Json::array({Json{{"count", 0}}}));
    auto driver = SqlServerDriver::connect(user.profile());
    EXPECT_EQ(error_of([&] { driver->update_row("db", "t", Json{{"id", 1}}, Json{{"a", 1}}); }),
              "Database error: No row matched the supplied primary key");
    EXPECT_EQ(error_of([&] { driver->delete_row("db", "t", Json{{"k1", 1}, {"k2", "a"}}); }),
              "Database error: No row matched the supplied primary key");
    EXPECT_EQ(last_rpc(user)["params"][0]["value"], "DELETE FROM [db].[dbo].[t] WHERE [k1] = @P1 AND [k2] = @P2");
    EXPECT_NO_THROW(driver->insert_row("db", "t", Json{{"a", 1}}));
    // Refusals come before any request.
    const auto before = user.requests().size();
    EXPECT_EQ(error_of([&] { driver->insert_row("db", "t", Json::array()); }), "Invalid input: Expected JSON object");
    EXPECT_EQ(error_of([&] { driver->delete_row("db", "t", Json{{"a]", 1}}); }),
              "Invalid input: column name contains illegal character ']': a]");
    EXPECT_EQ(user.requests().size(), before);
}

TEST(SqlServerColumns, StatementsAndTheirDatabase) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    user.answer("^ALTER TABLE|^EXEC sp_rename", Json::array({Json{{"count", 0}}}));
    auto driver = SqlServerDriver::connect(user.profile());
    driver->add_column("db", "t", "qty", "INT", false, "it's");
    EXPECT_EQ(last_rpc(user)["params"][0]["value"], "ALTER TABLE [db].[dbo].[t] ADD [qty] INT NOT NULL DEFAULT N'it''s'");
    EXPECT_EQ(last_rpc(user)["params"].size(), 1u);
    driver->drop_column("db", "t", "c");
    EXPECT_EQ(last_rpc(user)["params"][0]["value"], "ALTER TABLE [db].[dbo].[t] DROP COLUMN [c]");
    driver->rename_column("other", "t", "a", "b");
    const Json rename = last_rpc(user);
    EXPECT_EQ(rename["params"][0]["value"], "EXEC sp_rename @P1, @P2, @P3");
    EXPECT_EQ(rename["params"][1]["value"], "@P1 nvarchar(4000),@P2 nvarchar(4000),@P3 nvarchar(4000)");
    EXPECT_EQ(rename["params"][2]["value"], "other.dbo.t.a");
    EXPECT_EQ(rename["params"][3]["value"], "b");
    EXPECT_EQ(rename["params"][4]["value"], "COLUMN");
    EXPECT_EQ(rename["database"], "other");  // sp_rename runs in the table's database
    EXPECT_EQ(error_of([&] { driver->add_column("db", "t", "c", "JSON", true, std::nullopt); }),
              "Invalid input: data_type JSON is not in the allowlist for this driver");
}

TEST(SqlServerColumns, ModifyColumnIsOneTransaction) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    user.answer("ALTER COLUMN", Json::array({Json{{"count", 0}}}));
    user.answer("ADD DEFAULT N'1'", Json::array({Json{{"count", 0}}}));
    user.answer("ADD DEFAULT N'bad'", Json::array({Json{{"error", {{"number", 1781}, {"message", "Column already has a DEFAULT bound to it."}}}}}));
    auto driver = SqlServerDriver::connect(user.profile());
    const auto before = user.requests().size();
    driver->modify_column("db", "t", "c", "BIGINT", false, "1");
    auto r = user.requests();
    EXPECT_EQ(std::vector<std::string>(r.begin() + static_cast<long>(before), r.end()),
              (std::vector<std::string>{"batch: USE [db]", "batch: BEGIN TRANSACTION",
                                        "rpc: ALTER TABLE [db].[dbo].[t] ALTER COLUMN [c] BIGINT NOT NULL",
                                        "rpc: ALTER TABLE [db].[dbo].[t] ADD DEFAULT N'1' FOR [c]",
                                        "batch: COMMIT TRANSACTION"}));
    const auto mid = r.size();
    const std::string text = error_of([&] { driver->modify_column("db", "t", "c", "INT", true, "bad"); });
    EXPECT_NE(text.find("(code: 1781,"), std::string::npos) << text;
    r = user.requests();
    EXPECT_EQ(std::vector<std::string>(r.begin() + static_cast<long>(mid), r.end()),
              (std::vector<std::string>{"batch: BEGIN TRANSACTION",
                                        "rpc: ALTER TABLE [db].[dbo].[t] ALTER COLUMN [c] INT NULL",
                                        "rpc: ALTER TABLE [db].[dbo].[t] ADD DEFAULT N'bad' FOR [c]",
                                        "batch: IF @@TRANCOUNT > 0 ROLLBACK TRANSACTION"}));
}

TEST(SqlServerDdl, RebuiltFromTheCatalogue) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    user.answer("CHARACTER_MAXIMUM_LENGTH",
                result(Json::array({col("COLUMN_NAME", "nvarchar(128)"), col("DATA_TYPE", "nvarchar(128)"),
                                    col("CHARACTER_MAXIMUM_LENGTH", "int"), col("NUMERIC_PRECISION", "tinyint"),
                                    col("NUMERIC_SCALE", "int"), col("IS_NULLABLE", "varchar(3)"),
                                    col("COLUMN_DEFAULT", "nvarchar(4000)")}),
                       Json::array({Json::array({"id", "int", nullptr, 10, 0, "NO", nullptr}),
                                    Json::array({"qty", "int", nullptr, 10, 0, "NO", "((0))"}),
                                    Json::array({"price", "decimal", nullptr, 18, 2, "YES", nullptr}),
                                    Json::array({"hash", "varbinary", 16, nullptr, nullptr, "YES", nullptr}),
                                    Json::array({"note", "nvarchar", -1, nullptr, nullptr, "YES", nullptr})})));
    user.answer("CONSTRAINT_TYPE = 'PRIMARY KEY' AND tc.TABLE_SCHEMA = 'dbo' AND tc.TABLE_NAME = @P1 ORDER BY kcu",
                result(Json::array({col("COLUMN_NAME", "nvarchar(128)")}), Json::array({Json::array({"id"}), Json::array({"qty"})})));
    user.answer("REF_COL",
                result(Json::array({col("CONSTRAINT_NAME", "nvarchar(128)"), col("COLUMN_NAME", "nvarchar(128)"),
                                    col("REF_SCHEMA", "nvarchar(128)"), col("REF_TABLE", "nvarchar(128)"), col("REF_COL", "nvarchar(128)")}),
                       Json::array({Json::array({"FK_pair", "id", "dbo", "pairs", "a"}), Json::array({"FK_pair", "qty", "dbo", "pairs", "b"})})));
    auto driver = SqlServerDriver::connect(user.profile());
    EXPECT_EQ(driver->get_table_ddl("shop", "orders"),
              "CREATE TABLE [shop].[dbo].[orders] (\n"
              "  [id] INT NOT NULL,\n"
              "  [qty] INT NOT NULL DEFAULT ((0)),\n"
              "  [price] DECIMAL(18,2),\n"
              "  [hash] VARBINARY(16),\n"
              "  [note] NVARCHAR(MAX),\n"
              "  PRIMARY KEY ([id], [qty]),\n"
              "  CONSTRAINT [FK_pair] FOREIGN KEY ([id], [qty]) REFERENCES [dbo].[pairs] ([a], [b])\n"
              ");");
    const auto rpcs = user.log("rpc");
    ASSERT_EQ(rpcs.size(), 3u);
    EXPECT_EQ(rpcs[0]["params"][0]["value"],
              "SELECT c.COLUMN_NAME, c.DATA_TYPE, c.CHARACTER_MAXIMUM_LENGTH, c.NUMERIC_PRECISION, c.NUMERIC_SCALE, "
              "c.IS_NULLABLE, c.COLUMN_DEFAULT FROM [shop].INFORMATION_SCHEMA.COLUMNS c WHERE c.TABLE_SCHEMA = 'dbo' AND "
              "c.TABLE_NAME = @P1 ORDER BY c.ORDINAL_POSITION");
    for (const auto& r : rpcs) EXPECT_EQ(r["params"][2]["value"], "orders");
    EXPECT_NE(rpcs[2]["params"][0]["value"].get<std::string>().find("[shop].sys.foreign_key_columns fkc"), std::string::npos);
}

TEST(SqlServerDdl, MissingTableAndBadDatabase) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    user.answer("INFORMATION_SCHEMA|sys\\.", result(Json::array({col("COLUMN_NAME", "nvarchar(128)")}), Json::array()));
    auto driver = SqlServerDriver::connect(user.profile());
    EXPECT_EQ(error_of([&] { driver->get_table_ddl("shop", "nope"); }), "Invalid input: Table 'nope' not found");
    EXPECT_EQ(error_of([&] { driver->get_table_ddl("", "t"); }), "Invalid input: database name is empty");
}

}  // namespace
}  // namespace qdb::test

namespace qdb::test {
namespace {

using namespace std::chrono_literals;

// A disconnect while an edit's request is being sent (a 2.5 MB cell, the
// server reading only after a pause) does not stop the edit: the call
// answers what the server answers. Where no answer comes within the bound,
// the call says the edit may have been written; disconnected before the
// request went out, nothing is sent.
TEST(SqlServerEdit, ADisconnectOnceAnEditWentOutAnswersAsTheServerDoes) {
    QDB_REQUIRE_MSSQL();
    const std::string cell(5u << 19, 'x');  // past what the sockets' buffers hold
    struct Case {
        const char* what;
        const char* match;
        Json respond;
        std::function<void(SqlServerDriver&)> edit;
        const char* wait_for;  // the peer's event after which the disconnect comes
        std::string expected;
        std::size_t received;  // edits the peer read
        std::size_t committed;
    };
    const std::vector<Case> cases = {
        {"an insert", "^INSERT INTO", Json::array({Json{{"count", 1}}}),
         [&](SqlServerDriver& d) { d.insert_row("db", "t", Json{{"id", 1}, {"v", cell}}); }, "stalled", "no error", 1, 1},
        {"an update", "^UPDATE", Json::array({Json{{"count", 1}}}),
         [&](SqlServerDriver& d) { d.update_row("db", "t", Json{{"id", 1}}, Json{{"v", cell}}); }, "stalled",
         "no error", 1, 1},
        {"an update that matches no row", "^UPDATE", Json::array({Json{{"count", 0}}}),
         [&](SqlServerDriver& d) { d.update_row("db", "t", Json{{"id", 1}}, Json{{"v", cell}}); }, "stalled",
         "Database error: No row matched the supplied primary key", 1, 1},
        {"an insert the server never answers", "^INSERT INTO", Json::array({Json{{"silent", true}}}),
         [&](SqlServerDriver& d) { d.insert_row("db", "t", Json{{"id", 1}, {"v", cell}}); }, "stalled",
         "Database error: The connection was closed by disconnect; the edit may have been written", 1, 0},
        {"an insert behind a slow USE", "^INSERT INTO", Json::array({Json{{"count", 1}}}),
         [&](SqlServerDriver& d) { d.insert_row("other", "t", Json{{"id", 1}, {"v", cell}}); }, "batch",
         "Database error: The connection was closed by disconnect", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PeerUser user;
        user.answer(c.match, c.respond);
        user.answer("^USE \\[other\\]", Json::array({Json{{"delay_ms", 1500}}, Json{{"use", "other"}}}), "batch");
        ConnectionConfig profile = user.profile();
        profile.database = "db";  // the edits in db send no USE ahead
        set_answer_bound(1s);
        auto driver = SqlServerDriver::connect(profile);
        set_answer_bound(30s);
        user.set("stall_read_ms", 400);
        auto running = std::async(std::launch::async, [&] { return error_of([&] { c.edit(*driver); }); });
        for (int i = 0; i < 500 && user.log(c.wait_for).empty(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(user.log(c.wait_for).empty());
        std::this_thread::sleep_for(50ms);
        driver->interrupt();
        ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(running.get(), c.expected);
        std::this_thread::sleep_for(200ms);
        std::size_t received = 0;
        for (const auto& r : user.requests()) received += r.rfind("rpc: ", 0) == 0;
        EXPECT_EQ(received, c.received);
        EXPECT_EQ(user.log("committed").size(), c.committed);
    }
}

}  // namespace
}  // namespace qdb::test
