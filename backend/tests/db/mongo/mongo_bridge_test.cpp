// A MongoDB profile end to end through the bridge: connect, browse, page,
// edit and query with the commands the front end sends.
#include <future>

#include "app/bridge.hpp"
#include "app/dispatcher.hpp"
#include "app/task_runner.hpp"
#include "mongo_fixture.hpp"
#include "state/app_state.hpp"

using namespace qdb;
using namespace qdb::test;

namespace {

struct Answer {
    bool ok = false;
    Json value;
};

class MongoBridge : public MongoPeerTest {
protected:
    MongoBridge() : dispatcher(state, runner), bridge(dispatcher, runner) {}

    Answer call(std::string_view command, Json args) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        bridge.call(command, CallOrigin{}, std::move(args),
                    [promise](bool ok, ReplyValue value) { promise->set_value({ok, value.json()}); });
        return future.get();
    }
    Json ok(std::string_view command, Json args) {
        Answer a = call(command, std::move(args));
        EXPECT_TRUE(a.ok) << command << ": " << a.value.dump();
        return a.value;
    }
    Json on(Json args) {
        args["connectionId"] = "m1";
        args["database"] = db();
        return args;
    }

    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    TaskRunner runner;
    Dispatcher dispatcher;
    Bridge bridge;
};

}  // namespace

TEST_F(MongoBridge, AProfileEndToEnd) {
    const ConnectionConfig p = peer_profile();
    Json config = {{"id", "m1"},          {"name", "peer"},           {"driver", "mongodb"}, {"host", p.host},
                   {"port", p.port},      {"username", p.username},   {"password", p.password}};
    Json wrong = config;
    wrong["password"] = "nope";
    const Answer refused = call("test_connection", Json{{"config", wrong}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "Database error: Authentication failed.");
    ok("test_connection", Json{{"config", config}});
    ok("connect", Json{{"config", config}});

    ok("insert_row", on({{"table", "people"}, {"data", {{"_id", 2}, {"name", "bo"}, {"age", 41}}}}));
    ok("insert_row", on({{"table", "people"}, {"data", {{"_id", 1}, {"name", "al"}, {"age", "29"}}}}));
    const Json databases = ok("list_databases", Json{{"connectionId", "m1"}});
    EXPECT_NE(std::find(databases.begin(), databases.end(), Json(db())), databases.end());
    EXPECT_EQ(ok("list_tables", on({})), Json::parse(R"([{"name":"people","tableType":"collection","rowCount":null}])"));
    EXPECT_EQ(ok("list_columns", on({{"table", "people"}})),
              Json::parse(R"([{"name":"_id","dataType":"Int64","isNullable":true,"isPrimaryKey":true},
                              {"name":"age","dataType":"Int64","isNullable":true,"isPrimaryKey":false},
                              {"name":"name","dataType":"String","isNullable":true,"isPrimaryKey":false}])"));

    Json page = ok("get_rows", on({{"table", "people"}, {"limit", 100}, {"offset", 0},
                                   {"filters", Json::parse(R"([{"logic":"and","column":"age","operator":"gt","value":"30"}])")}}));
    EXPECT_EQ(page["rows"], Json::parse(R"([[2,"bo",41]])"));
    page = ok("get_rows", on({{"table", "people"}, {"limit", 100}, {"offset", 0}, {"filters", Json::array()}}));
    EXPECT_EQ(page["rows"], Json::parse(R"([[1,"al","29"],[2,"bo",41]])"));
    EXPECT_EQ(page["affectedRows"], 0);

    ok("update_row", on({{"table", "people"}, {"primaryKey", {{"_id", 1}}}, {"data", {{"age", 30}}}}));
    ok("replace_document", on({{"collection", "people"}, {"id", {{"_id", 2}}}, {"replacement", {{"name", "bob"}}}}));
    const Json result = ok("execute_query", on({{"query", R"({"find": "people", "filter": {"age": 30}})"}}));
    EXPECT_EQ(result["rows"], Json::parse(R"([[1,"al",30]])"));
    EXPECT_EQ(stored("people", R"({"_id": 2})"),
              std::vector<std::string>{R"({ "_id" : { "$numberLong" : "2" }, "name" : "bob" })"});
    ok("delete_row", on({{"table", "people"}, {"primaryKey", {{"_id", 1}}}}));
    const Answer again = call("delete_row", on({{"table", "people"}, {"primaryKey", {{"_id", 1}}}}));
    EXPECT_EQ(again.value, "Database error: No document matched the supplied _id (it may have already been deleted)");
    const Answer ddl = call("get_table_ddl", on({{"table", "people"}}));
    EXPECT_EQ(ddl.value, "Invalid input: DDL is not supported for MongoDB");
    ok("disconnect", Json{{"connectionId", "m1"}});
}
