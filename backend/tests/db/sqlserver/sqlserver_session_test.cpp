// What a user's statement sets on its session (SET options, temporary
// tables, a transaction) ends with it: the next call on the driver sees the
// session as the log-in left it. The peer keeps a plain batch's settings for
// the session, as SQL Server does.
#include <chrono>
#include <functional>
#include <thread>

#include "sqlserver_fixture.hpp"

namespace qdb::test {
namespace {

// A table of ten rows keyed by id, for get_rows.
void script_ten_rows(PeerUser& user) {
    user.answer("IS_PRIMARY_KEY",
                result(Json::array({col("COLUMN_NAME", "nvarchar(128)"), col("DATA_TYPE", "nvarchar(128)"),
                                    col("IS_NULLABLE", "varchar(3)"), col("IS_PRIMARY_KEY", "bit")}),
                       Json::array({Json::array({"id", "int", "NO", true})})));
    Json rows = Json::array();
    for (int i = 1; i <= 10; ++i) rows.push_back(Json::array({i}));
    user.answer("^SELECT \\* FROM \\[db\\]", result(Json::array({col("id", "int")}), rows));
}

std::vector<std::string> sql_of(const PeerUser& user, const std::string& event) {
    std::vector<std::string> out;
    for (const auto& e : user.log(event)) out.push_back(e["sql"].get<std::string>());
    return out;
}

void wait_for_closed(const PeerUser& user, std::size_t sessions) {
    for (int i = 0; i < 200 && user.log("closed").size() < sessions; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

const std::string kUpdate = "UPDATE [db].[dbo].[t] SET [a] = @P1 WHERE [id] = @P2";

TEST(SqlServerSession, AUsersSettingsDoNotReachTheNextCall) {
    QDB_REQUIRE_MSSQL();
    struct Case {
        const char* statement;
        // The call after it, on the driver that ran it; throws or fails an expectation.
        std::function<void(SqlServerDriver&, PeerUser&)> next;
    };
    const auto edit_is_counted = [](SqlServerDriver& d, PeerUser&) {
        EXPECT_EQ(error_of([&] { d.update_row("db", "t", Json{{"id", 1}}, Json{{"a", 2}}); }), "no error");
    };
    const auto page_is_whole = [](SqlServerDriver& d, PeerUser&) {
        EXPECT_EQ(d.get_rows("db", "t", 100, 0, {}).rows.size(), 10u);
    };
    const std::vector<Case> cases = {
        {"SET NOCOUNT ON", edit_is_counted},
        {"set nocount on; UPDATE t SET a = 1", edit_is_counted},
        // A batch that fails after its SET leaves the SET behind all the same.
        {"SET NOCOUNT ON; RAISERROR('no', 16, 1)", edit_is_counted},
        {"SET ROWCOUNT 5", page_is_whole},
        {"CREATE TABLE #scratch (a int)",
         [](SqlServerDriver& d, PeerUser&) {
             const std::string text = error_of([&] { d.execute_query("SELECT a FROM #scratch", std::nullopt); });
             EXPECT_NE(text.find("Invalid object name '#scratch'."), std::string::npos) << text;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.statement);
        PeerUser user;
        user.answer("^UPDATE \\[db\\]", Json::array({Json{{"count", 1}}}));
        user.answer("^SET NOCOUNT ON; RAISERROR", Json::array({Json{{"error", {{"number", 50000}, {"message", "no"}}}}}));
        user.answer("^set nocount on; UPDATE t", Json::array({Json{{"count", 3}}}));
        user.answer("^SELECT a FROM #scratch", result(Json::array({col("a", "int")}), Json::array()));
        script_ten_rows(user);
        auto driver = SqlServerDriver::connect(user.profile());
        (void)error_of([&] { driver->execute_query(c.statement, std::nullopt); });
        c.next(*driver, user);
    }
}

// Grid edits under a leaked SET IMPLICIT_TRANSACTIONS ON would stay in a
// transaction that ends, rolled back, with the session.
TEST(SqlServerSession, EditsAfterImplicitTransactionsAreCommitted) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    user.answer("^UPDATE \\[db\\]", Json::array({Json{{"count", 1}}}));
    auto driver = SqlServerDriver::connect(user.profile());
    driver->execute_query("SET IMPLICIT_TRANSACTIONS ON", std::nullopt);
    driver->update_row("db", "t", Json{{"id", 1}}, Json{{"a", 2}});
    driver.reset();
    wait_for_closed(user, user.log("login").size());
    EXPECT_EQ(sql_of(user, "committed"), std::vector<std::string>{kUpdate});
    EXPECT_TRUE(sql_of(user, "rolled_back").empty());
}

// The counts of a plain batch's statements are still summed.
TEST(SqlServerSession, ABatchsCountsAreSummedAndItsSessionClosed) {
    QDB_REQUIRE_MSSQL();
    PeerUser user;
    user.answer("^UPDATE a; UPDATE b", Json::array({Json{{"count", 2}}, Json{{"count", 3}}}));
    auto driver = SqlServerDriver::connect(user.profile());
    EXPECT_EQ(driver->execute_query("UPDATE a; UPDATE b", std::nullopt).affectedRows, 5u);
    const int batch_session = user.log("batch").back()["session"].get<int>();
    driver->ping();
    EXPECT_NE(user.log("rpc").back()["session"].get<int>(), batch_session);
    EXPECT_EQ(driver->open_clients(), 1u);
}

}  // namespace
}  // namespace qdb::test
