/*
 * Drives commands through the bridge and dispatcher into fake drivers, then checks the answers and
 * the arguments the drivers received. The fixture registers one fake driver as "conn", and its
 * helpers turn the reply callback into a future, so a test can block for an answer or keep several
 * calls in flight. The later tests hold queries open on purpose, to check how calls on one
 * connection queue, how disconnect ends them and when a driver is released. Their waits go through
 * the fake driver's mutex and condition variable, which the worker threads share with the test.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <system_error>

#include "app/bridge.hpp"
#include "app/dispatcher.hpp"
#include "app/packaging.hpp"
#include "app/task_runner.hpp"
#include "app/threads.hpp"
#include "state/app_state.hpp"

namespace qdb {
namespace {

// Records what the handlers pass on; execute_query can be held open.
class FakeDriver : public DatabaseDriver {
public:
    // Guards the fields below. The one condition variable serves both directions: a query
    // announces that it has started, and the test announces that queries may go on.
    std::mutex mutex;
    std::condition_variable cv;
    bool hold_queries = false;
    int queries_started = 0;
    Json last = nullptr;

    void record(Json call) {
        std::lock_guard guard(mutex);
        last = std::move(call);
    }
    static Json opt(std::optional<std::string_view> v) {
        return v ? Json(std::string(*v)) : Json("<none>");
    }

    void ping() override {}
    // The call is counted and announced before it blocks, so a test can wait until its queries are
    // inside the driver. Waiting releases the mutex, which leaves other methods free to run
    // meanwhile. The query text comes back as the only cell, so each answer can be matched to its
    // call.
    QueryResult execute_query(std::string_view query,
                              std::optional<std::string_view> database) override {
        std::unique_lock guard(mutex);
        ++queries_started;
        cv.notify_all();
        cv.wait(guard, [&] { return !hold_queries; });
        last = Json::array({"execute_query", std::string(query), opt(database)});
        QueryResult r;
        r.columns.push_back({"q", "text", true, false});
        r.rows.push_back(Json::array({std::string(query)}));
        return r;
    }
    std::vector<std::string> list_databases() override { return {"a", "b"}; }
    std::vector<TableInfo> list_tables(std::string_view database) override {
        record(Json::array({"list_tables", std::string(database)}));
        return {{"t", "BASE TABLE", 7}};
    }
    std::vector<ColumnInfo> list_columns(std::string_view, std::string_view) override { return {}; }
    QueryResult get_rows(std::string_view database, std::string_view table, std::uint32_t limit,
                         std::uint32_t offset, const std::vector<FilterCondition>& filters) override {
        // Of each filter only the column name is kept, in the order received; that is enough to
        // show that a filter was read and from which position.
        Json f = Json::array();
        for (const auto& c : filters) f.push_back(c.column);
        record(Json::array({"get_rows", std::string(database), std::string(table), limit, offset, f}));
        return {};
    }
    void insert_row(std::string_view, std::string_view table, Json data) override {
        record(Json::array({"insert_row", std::string(table), data}));
    }
    void update_row(std::string_view, std::string_view, Json key, Json data) override {
        record(Json::array({"update_row", key, data}));
    }
    void delete_row(std::string_view, std::string_view, Json key) override {
        record(Json::array({"delete_row", key}));
    }
    std::string get_table_ddl(std::string_view, std::string_view table) override {
        return "CREATE TABLE " + std::string(table);
    }
    std::vector<ForeignKeyInfo> list_foreign_keys(std::string_view) override { return {}; }
    void add_column(std::string_view, std::string_view, std::string_view column,
                    std::string_view type, bool nullable,
                    std::optional<std::string_view> default_value) override {
        record(Json::array({"add_column", std::string(column), std::string(type), nullable,
                            opt(default_value)}));
    }
    void drop_column(std::string_view, std::string_view, std::string_view) override {}
    void rename_column(std::string_view, std::string_view, std::string_view old_name,
                       std::string_view new_name) override {
        record(Json::array({"rename_column", std::string(old_name), std::string(new_name)}));
    }
    void modify_column(std::string_view, std::string_view, std::string_view, std::string_view,
                       bool, std::optional<std::string_view> default_value) override {
        record(Json::array({"modify_column", opt(default_value)}));
    }
};

struct Answer {
    bool ok = false;
    Json value;
};

class DispatcherTest : public ::testing::Test {
protected:
    // The members are built in the order of their declaration below: the dispatcher needs the
    // state and the runner, the bridge needs the dispatcher and the runner. Destruction runs the
    // other way, so the runner outlasts both of its users.
    DispatcherTest() : dispatcher(state, runner), bridge(dispatcher, runner) {
        driver = std::make_shared<FakeDriver>();
        state->insert("conn", driver);
    }

    // Returns without waiting. The callback shares ownership of the promise, because the answer
    // may come after this function has returned. A second reply to the same call would make
    // set_value throw, since a promise takes one value.
    std::future<Answer> start(std::string_view command, CallArgs args) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        bridge.call(command, CallOrigin{}, std::move(args),
                    [promise](bool ok, ReplyValue value) { promise->set_value({ok, value.json()}); });
        return future;
    }
    // Hands over the raw text, so the bridge does the parsing itself and its own checks on the
    // body take part; start() passes arguments that are already parsed.
    Answer call_body(std::string_view command, std::string body) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        bridge.call_body(std::string(command), CallOrigin{}, std::move(body),
                         [promise](bool ok, ReplyValue value) { promise->set_value({ok, value.json()}); });
        return future.get();
    }
    Answer call(std::string_view command, const char* json) {
        return start(command, Json::parse(json)).get();
    }
    // A string answer is returned without JSON quotes, so it compares directly with the expected
    // text. Anything else is dumped, which makes the mismatch readable in the test's output.
    std::string rejection(std::string_view command, const char* json) {
        Answer a = call(command, json);
        EXPECT_FALSE(a.ok) << command << " " << json;
        return a.value.is_string() ? a.value.get<std::string>() : a.value.dump();
    }

    std::shared_ptr<AppState> state = std::make_shared<AppState>();
    TaskRunner runner;
    Dispatcher dispatcher;
    Bridge bridge;
    std::shared_ptr<FakeDriver> driver;
};

TEST_F(DispatcherTest, NamesMatchExactly) {
    EXPECT_EQ(rejection("List_tables", "{}"), "Command List_tables not found");
    // The two spaces in the expected text are the trailing one of the name as sent and the one
    // before "not found": the name is not trimmed.
    EXPECT_EQ(rejection("list_tables ", "{}"), "Command list_tables  not found");
    // No plugin router is set in this test, so a name with a bar also ends as an unknown command.
    EXPECT_EQ(rejection("plugin:store|load", "{}"), "Command plugin:store|load not found");
    Answer a = call("is_packaged_msix", "{}");
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, false);
}

TEST_F(DispatcherTest, OnlyNamesWithABarGoToThePluginRouter) {
    std::vector<std::string> routed;
    // The router answers through reply and returns true to claim the call. It also notes the name,
    // so the last check can show that exactly two of the five names got here.
    bridge.set_plugin_router([&](std::string_view command, const CallOrigin&, CallArgs&, Reply& reply) {
        routed.emplace_back(command);
        reply(false, Json("routed"));
        return true;
    });
    // This name has the plugin prefix but no bar, so it must be found among the dispatcher's own
    // commands even though a router is set.
    dispatcher.add_command("plugin:own", [](const Args&) { return Json("application"); });
    struct Case {
        const char* command;
        Json expected;
    };
    const std::vector<Case> cases = {
        {"plugin:store|load", "routed"},
        {"plugin:|", "routed"},
        {"plugin:own", "application"},
        {"plugin:store", "Command plugin:store not found"},
        {"plugin:", "Command plugin: not found"},
    };
    for (const auto& c : cases) EXPECT_EQ(call(c.command, "{}").value, c.expected) << c.command;
    EXPECT_EQ(routed, (std::vector<std::string>{"plugin:store|load", "plugin:|"}));
}

// Only a thread that could not start answers the no-thread text: a file
// system's error with the same code (EAGAIN) keeps its own.
TEST_F(DispatcherTest, OnlyAThreadThatCouldNotStartIsCalledSo) {
    // filesystem_error derives from system_error, so the first two cases have the same code and a
    // common base class; only the exact kind of exception can tell them apart.
    const auto eagain = std::make_error_code(std::errc::resource_unavailable_try_again);
    const std::filesystem::filesystem_error file_error("cannot write", "/tmp/x.csv", eagain);
    struct Case {
        const char* what;
        std::function<void()> fails;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"a thread's start", [&] { throw std::system_error(eagain); },
         "Database error: " + std::string(kNoThreadText)},
        {"a file's write", [&] { throw file_error; }, "Database error: " + std::string(file_error.what())},
        {"another system error", [] { throw std::system_error(std::make_error_code(std::errc::io_error), "read"); },
         "Database error: read: " + std::make_error_code(std::errc::io_error).message()},
    };
    for (const Case& c : cases) {
        // Each round registers the same name again, and the expected texts hold only if the latest
        // handler is the one that runs. Capturing c by reference works because call() waits for
        // the answer within the round.
        dispatcher.add_command("failing", [&](const Args&) -> Json {
            c.fails();
            // Each case throws, so this is not reached; it gives the lambda a value of its
            // declared type.
            return nullptr;
        });
        const Answer a = call("failing", "{}");
        EXPECT_FALSE(a.ok) << c.what;
        EXPECT_EQ(a.value, c.expected) << c.what;
    }
}

TEST(Packaging, OnlyTheNoPackageCodeMeansUnpackaged) {
    // Of the four codes only this one yields false. The others, 0 included, count as packaged.
    EXPECT_FALSE(packaged_from_return_code(15700));
    EXPECT_TRUE(packaged_from_return_code(122));
    EXPECT_TRUE(packaged_from_return_code(0));
    EXPECT_TRUE(packaged_from_return_code(87));
}

TEST_F(DispatcherTest, ArgumentRefusals) {
    struct Case {
        const char* command;
        const char* args;
        std::string expected;
    };
    const std::string frame = "invalid args ";
    // The ids "x" and "nobody" are not registered, yet the answers speak of arguments: these are
    // all read before the connection is looked up. An array in place of the object is treated as
    // an object without the key. 4294967296 is one more than the largest u32, so it is an invalid
    // value, while 1.5 is an invalid type. With several keys missing, as for update_row, the first
    // one read is named.
    const std::vector<Case> cases = {
        {"list_columns", R"({})",
         "invalid args `connectionId` for command `list_columns`: command list_columns missing "
         "required key connectionId"},
        {"list_columns", R"([])",
         "invalid args `connectionId` for command `list_columns`: command list_columns missing "
         "required key connectionId"},
        {"ping_connection", R"({"connectionId":null})",
         "invalid args `connectionId` for command `ping_connection`: invalid type: null, expected a "
         "string"},
        {"get_rows", R"({"connectionId":"x","database":"d","table":"t","limit":-1,"offset":0})",
         "invalid args `limit` for command `get_rows`: invalid value: integer `-1`, expected u32"},
        {"get_rows", R"({"connectionId":"x","database":"d","table":"t","limit":1.5,"offset":0})",
         "invalid args `limit` for command `get_rows`: invalid type: floating point `1.5`, expected "
         "u32"},
        {"get_rows",
         R"({"connectionId":"x","database":"d","table":"t","limit":4294967296,"offset":0})",
         "invalid args `limit` for command `get_rows`: invalid value: integer `4294967296`, expected "
         "u32"},
        {"get_rows",
         R"({"connectionId":"x","database":"d","table":"t","limit":1,"offset":0,"filters":[{"logic":"and"}]})",
         "invalid args `filters` for command `get_rows`: missing field `column`"},
        {"add_column",
         R"({"connectionId":"x","database":"d","table":"t","columnName":"c","dataType":"int","nullable":"true"})",
         "invalid args `nullable` for command `add_column`: invalid type: string \"true\", expected a "
         "boolean"},
        {"delete_row", R"({"connectionId":"x","database":"d","table":"t"})",
         "invalid args `primaryKey` for command `delete_row`: command delete_row missing required key "
         "primaryKey"},
        {"replace_document",
         R"({"connectionId":"x","database":"d","table":"t","id":1,"replacement":{}})",
         "invalid args `collection` for command `replace_document`: command replace_document missing "
         "required key collection"},
        {"update_row", R"({"connectionId":"nobody"})",
         "invalid args `database` for command `update_row`: command update_row missing required key "
         "database"},
        {"connect", R"({"config":{"id":"1"}})",
         "invalid args `config` for command `connect`: missing field `name`"},
        {"write_file", R"({"path":"a.csv","content":5})",
         "invalid args `content` for command `write_file`: invalid type: integer `5`, expected a "
         "string"},
    };
    for (const auto& c : cases) EXPECT_EQ(rejection(c.command, c.args), c.expected) << c.args;

    // A bytes payload has no keys at all, so the refusal names the first key the command asks for
    // and not a missing one.
    Answer bytes = start("list_tables", BytesPayload{"raw"}).get();
    EXPECT_EQ(bytes.value, "invalid args `connectionId` for command `list_tables`: command "
                           "list_tables expected a value for key connectionId but the IPC call used "
                           "a bytes payload");
}

// The bridge reads arguments with every number's digits: what no double or
// 64-bit integer holds reaches the driver as it was sent, and the readers of
// typed arguments name it as it was sent.
TEST_F(DispatcherTest, NumbersReachTheDriverWithTheirDigits) {
    // The comparison below is on text, so member order, the exponent in 1e20 and the nested number
    // must survive too. 18446744073709551615 is the largest unsigned 64-bit integer and -5 an
    // ordinary one; both stand beside numbers that fit no built-in type.
    const std::string data =
        R"({"big":12345678901234567890123456789,"long":-0.12345678901234567890123,"f":0.1,"e":1e20,)"
        R"("u":18446744073709551615,"i":-5,"deep":[{"k":123456789012345678901234567890.5}]})";
    const Answer inserted =
        call_body("insert_row", R"({"connectionId":"conn","database":"d","table":"t","data":)" + data + "}");
    // Stop here on failure: without a successful call the driver has recorded nothing to index.
    ASSERT_TRUE(inserted.ok) << inserted.value;
    // An insert is recorded as command, table, data, so the data is element 2. Below, an update is
    // recorded as command, key, data, so its key is element 1.
    EXPECT_EQ(dump_json(driver->last[2]), data);
    const Answer updated = call_body(
        "update_row",
        R"({"connectionId":"conn","database":"d","table":"t","primaryKey":{"id":98765432109876543210987654321},"data":{}})");
    ASSERT_TRUE(updated.ok) << updated.value;
    EXPECT_EQ(dump_json(driver->last[1]), R"({"id":98765432109876543210987654321})");

    struct Case {
        const char* command;
        const char* args;
        const char* expected;
    };
    // As a double, 1.00000000000000000001 would round to 1, so quoting it in full shows that the
    // message uses the text that was sent. The port is refused as an integer out of range for u16,
    // inside the nested config.
    const std::vector<Case> cases = {
        {"get_rows", R"({"connectionId":"conn","database":"d","table":"t","limit":12345678901234567890123,"offset":0})",
         "invalid args `limit` for command `get_rows`: invalid value: integer `12345678901234567890123`, expected u32"},
        {"get_rows", R"({"connectionId":"conn","database":"d","table":"t","limit":1.00000000000000000001,"offset":0})",
         "invalid args `limit` for command `get_rows`: invalid type: floating point `1.00000000000000000001`, "
         "expected u32"},
        {"ping_connection", R"({"connectionId":12345678901234567890123})",
         "invalid args `connectionId` for command `ping_connection`: invalid type: integer "
         "`12345678901234567890123`, expected a string"},
        {"connect",
         R"({"config":{"id":"1","name":"n","driver":"postgres","host":"h","port":123456789012345678901,"username":"u","password":"p"}})",
         "invalid args `config` for command `connect`: invalid value: integer `123456789012345678901`, expected u16"},
    };
    for (const auto& c : cases) {
        // Sent as text, since call() would parse the numbers itself before the bridge saw them.
        const Answer a = call_body(c.command, c.args);
        EXPECT_FALSE(a.ok) << c.args;
        EXPECT_EQ(a.value, c.expected) << c.args;
    }
}

TEST(NestingDepth, CountsBracketsOutsideStrings) {
    struct Case {
        const char* text;
        bool deeper_than_3;
    };
    // The bound itself is allowed: three open brackets are not deeper than 3, a fourth is. Both
    // kinds of bracket count alike, and siblings do not add up. For the stray brackets the count
    // goes 1, 0, stays at 0, then climbs to 3; an unsigned count that wrapped below zero would
    // look far deeper. The text need not be valid JSON.
    const std::vector<Case> cases = {
        {"[[[]]]", false},
        {"[[[[]]]]", true},
        {R"({"a":{"b":{"c":{}}}})", true},
        {R"({"a":[1,{"c":2}],"b":[[3]]})", false},
        {R"(["[[[[", "{{{{"])", false},
        {R"(["\"[[[["])", false},      // an escaped quote does not end the string
        {R"(["\\", [[[]]]])", true},   // an escaped backslash does not escape the quote
        {R"(["\\\"[[[["])", false},
        {"[]]]][[[", false},            // a stray closing bracket does not go below zero
        {R"([[["unterminated [[[[)", false},
        {"", false},
        {"not json at all", false},
    };
    for (const auto& c : cases) EXPECT_EQ(nested_deeper_than(c.text, 3), c.deeper_than_3) << c.text;
}

// A body whose arguments nest exactly depth levels: the object and depth - 1 arrays below `key`.
std::string nested_body(std::string_view head, std::string_view key, std::size_t depth) {
    // The head is spliced in as ready-made members without braces. With depth 3 the result is
    // {head,"key":[[]]}: the object is the first level and the two arrays are the others. The
    // depth must be at least 1, or the subtraction wraps around.
    return "{" + std::string(head) + ",\"" + std::string(key) + "\":" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
}

TEST_F(DispatcherTest, DeepArgumentsAreRefusedAtTheBridge) {
    const std::string refusal = "Invalid input: Arguments are nested deeper than 512 levels";
    const std::string row = R"("connectionId":"conn","database":"d","table":"t")";
    struct Case {
        std::string command;
        std::string key;
    };
    // The commands differ in how they would end otherwise: two reach a driver, one is a plugin's
    // and one does not exist. All get the same refusal, so the depth is checked before the name is
    // looked at.
    const std::vector<Case> cases = {
        {"insert_row", "data"},
        {"delete_row", "primaryKey"},
        {"plugin:event|emit", "payload"},  // refused before any router sees it
        {"no_such_command", "x"},
    };
    for (const auto& c : cases) {
        // 513 is the first depth past the bound; 60000 shows that a far deeper body gets the same
        // orderly answer.
        for (std::size_t depth : {513u, 60000u}) {
            const Answer a = call_body(c.command, nested_body(row, c.key, depth));
            EXPECT_FALSE(a.ok) << c.command << " " << depth;
            EXPECT_EQ(a.value, refusal) << c.command << " " << depth;
        }
    }
    // At the bound the call runs, and the handler gets the whole value.
    const Answer at_bound = call_body("insert_row", nested_body(row, "data", 512));
    EXPECT_TRUE(at_bound.ok) << at_bound.value;
    // 512 levels are the arguments object and 511 arrays, and the data member holds just the
    // arrays.
    EXPECT_EQ(dump_json(driver->last[2]), std::string(511, '[') + std::string(511, ']'));
    // A body that is not JSON stays a bytes payload.
    EXPECT_EQ(call_body("list_tables", "[[[[ not json").value,
              "invalid args `connectionId` for command `list_tables`: command list_tables expected a value "
              "for key connectionId but the IPC call used a bytes payload");
}

// Once the program ends, every call is refused with one of the error texts
// the front end knows, a disconnect's and a plugin's included.
TEST_F(DispatcherTest, CallsAfterTheEndAreRefusedAsDatabaseErrors) {
    // The fixture stays usable after this: later calls are still answered, only with a refusal.
    bridge.close_and_wait();
    // The connection is still registered and the last name is unknown, yet neither matters: the
    // check for the end comes before the lookup of names and connections.
    for (const char* command : {"list_tables", "disconnect", "plugin:store|load", "no_such_command"}) {
        const Answer a = call_body(command, R"({"connectionId":"conn","database":"d"})");
        EXPECT_FALSE(a.ok) << command;
        EXPECT_EQ(a.value, "Database error: The program is ending") << command;
    }
}

TEST_F(DispatcherTest, UnknownConnectionAfterAllArguments) {
    // All arguments are present and of the right type here, an empty database included, so the
    // lookup is reached. Ids match byte for byte: "Conn" and "conn " are both different from the
    // registered "conn".
    EXPECT_EQ(rejection("list_tables", R"({"connectionId":"Conn","database":""})"),
              "Connection not found: Conn");
    EXPECT_EQ(rejection("execute_query", R"({"connectionId":"conn ","query":"x"})"),
              "Connection not found: conn ");
    EXPECT_EQ(rejection("disconnect", R"({"connectionId":"nope"})"), "Connection not found: nope");
}

TEST_F(DispatcherTest, HandlersPassArgumentsUnchanged) {
    struct Case {
        const char* command;
        const char* args;
        const char* recorded;
    };
    // A missing database and a null one both reach the driver as no value, while "" stays an empty
    // string; the default value of a column behaves the same way. Filters come in two forms: in
    // the array the column is the second element, in the object it is a named member, so the mixed
    // list yields "b" and then "a". Null filters mean an empty list.
    const std::vector<Case> cases = {
        {"execute_query", R"({"connectionId":"conn","query":"  select 1 "})",
         R"(["execute_query","  select 1 ","<none>"])"},
        {"execute_query", R"({"connectionId":"conn","query":"q","database":null})",
         R"(["execute_query","q","<none>"])"},
        {"execute_query", R"({"connectionId":"conn","query":"q","database":""})",
         R"(["execute_query","q",""])"},
        {"get_rows", R"({"connectionId":"conn","database":"d","table":"t","limit":0,"offset":7})",
         R"(["get_rows","d","t",0,7,[]])"},
        {"get_rows",
         R"({"connectionId":"conn","database":"d","table":"t","limit":100,"offset":0,"filters":null})",
         R"(["get_rows","d","t",100,0,[]])"},
        {"get_rows",
         R"({"connectionId":"conn","database":"d","table":"t","limit":1,"offset":2,"filters":[["or","b","eq","1"],{"logic":"and","column":"a","operator":"gt"}]})",
         R"(["get_rows","d","t",1,2,["b","a"]])"},
        {"list_tables", R"({"connectionId":"conn","database":""})", R"(["list_tables",""])"},
        {"insert_row", R"({"connectionId":"conn","database":"d","table":"t","data":null})",
         R"(["insert_row","t",null])"},
        {"update_row",
         R"({"connectionId":"conn","database":"d","table":"t","primaryKey":{"z":18446744073709551615,"a":1},"data":[1]})",
         R"(["update_row",{"z":18446744073709551615,"a":1},[1]])"},
        {"delete_row", R"({"connectionId":"conn","database":"d","table":"t","primaryKey":"k"})",
         R"(["delete_row","k"])"},
        {"add_column",
         R"({"connectionId":"conn","database":"d","table":"t","columnName":"c","dataType":"int","nullable":false})",
         R"(["add_column","c","int",false,"<none>"])"},
        {"modify_column",
         R"({"connectionId":"conn","database":"d","table":"t","columnName":"c","newDataType":"int","nullable":true,"defaultValue":""})",
         R"(["modify_column",""])"},
        {"rename_column",
         R"({"connectionId":"conn","database":"d","table":"t","oldName":"","newName":"n"})",
         R"(["rename_column","","n"])"},
    };
    for (const auto& c : cases) {
        Answer a = call(c.command, c.args);
        // If a call failed before reaching the driver, the record checked next would still be that
        // of an earlier case.
        EXPECT_TRUE(a.ok) << c.args << " " << a.value.dump();
        // Comparing the dumped text also catches a changed number form, such as a large integer
        // turned into a floating point number.
        EXPECT_EQ(driver->last.dump(), Json::parse(c.recorded).dump()) << c.args;
    }
}

TEST_F(DispatcherTest, ResultsAsJson) {
    Answer tables = call("list_tables", R"({"connectionId":"conn","database":"d"})");
    // Pins the member names and their order as the front end gets them: the fake's {"t", "BASE
    // TABLE", 7} becomes name, tableType and rowCount.
    EXPECT_EQ(dump_json(tables.value), R"([{"name":"t","tableType":"BASE TABLE","rowCount":7}])");
    EXPECT_EQ(call("get_table_ddl", R"({"connectionId":"conn","database":"d","table":"x"})").value,
              "CREATE TABLE x");
    EXPECT_EQ(call("list_databases", R"({"connectionId":"conn"})").value, Json::parse(R"(["a","b"])"));
    // FakeDriver does not define replace_document, so this refusal comes from outside it, after
    // the arguments and the connection have been accepted.
    EXPECT_EQ(rejection("replace_document",
                        R"({"connectionId":"conn","database":"d","collection":"c","id":1,"replacement":{}})"),
              "Invalid input: replace_document is only supported for MongoDB");
    Answer ping = call("ping_connection", R"({"connectionId":"conn"})");
    EXPECT_TRUE(ping.ok);
    // The driver's ping returns nothing, so the number is added on the way back; only its type can
    // be checked, not its value.
    EXPECT_TRUE(ping.value.is_number_unsigned());
}

TEST_F(DispatcherTest, FactoryRefusalsLeaveTheRegistryAlone) {
    // The config uses the id "conn", which is already registered: a failed connect must neither
    // replace nor remove the existing entry.
    const char* oracle =
        R"({"config":{"id":"conn","name":"n","driver":"oracle","host":"h","port":1,"username":"u","password":"p"}})";
    const std::string text = rejection("connect", oracle);
    EXPECT_TRUE(text.starts_with("Database error: Oracle support is not available in this build."));
    // Only the start of the message is compared, and its total length stands in for the rest: 16
    // characters of prefix and 206 of text, 222 together.
    EXPECT_EQ(text.size(), std::string("Database error: ").size() + 206);
    EXPECT_EQ(state->get_connection("conn"), driver);
    EXPECT_EQ(rejection("test_connection",
                        R"({"config":{"id":"x","name":"n","driver":"sqlite","host":"","port":0,"username":"","password":""}})"),
              "Invalid input: SQLite file path is required");
}

// Both client libraries would fill in the local server or the operating
// system's login name; both commands refuse before any connection.
TEST_F(DispatcherTest, EmptyHostOrUserNameOfAServerKind) {
    for (const char* command : {"connect", "test_connection"}) {
        for (const char* kind : {"postgres", "cockroachdb", "mysql", "mariadb", "tidb"}) {
            // Builds a config that differs only in host and user name. It reuses the registered
            // id, so that the check of the registry below means something for connect.
            const auto config = [&](const char* host, const char* user) {
                return R"({"config":{"id":"conn","name":"n","driver":")" + std::string(kind) +
                       R"(","host":")" + host + R"(","port":1,"username":")" + user +
                       R"(","password":"p"}})";
            };
            SCOPED_TRACE(std::string(command) + " " + kind);
            EXPECT_EQ(rejection(command, config("", "u").c_str()), "Database error: host is empty");
            // Names under .invalid never resolve, so an attempt to connect would end in a
            // different error; getting this text shows that the user name is checked first.
            EXPECT_EQ(rejection(command, config("no-such-host.invalid", "").c_str()),
                      "Database error: username is empty");
            EXPECT_EQ(state->get_connection("conn"), driver);
        }
    }
}

TEST_F(DispatcherTest, SlowCallsDoNotHoldUpOthersAndSurviveDisconnect) {
    {
        // The flag is read under this mutex by the waiting queries, so it is set under it as well.
        std::lock_guard guard(driver->mutex);
        driver->hold_queries = true;
    }
    auto slow1 = start("execute_query", Json::parse(R"({"connectionId":"conn","query":"one"})"));
    auto slow2 = start("execute_query", Json::parse(R"({"connectionId":"conn","query":"two"})"));
    {
        std::unique_lock guard(driver->mutex);
        // Both queries must be inside the driver before the entry is replaced; one still on its
        // way could look up the new driver instead.
        driver->cv.wait(guard, [&] { return driver->queries_started == 2; });
    }
    // Other calls on the same connection are answered meanwhile.
    EXPECT_TRUE(call("list_databases", R"({"connectionId":"conn"})").ok);

    // Replace, then remove the entry while the queries run.
    state->insert("conn", std::make_shared<FakeDriver>());
    // This removes the replacement inserted just above, so the first driver is not the one being
    // disconnected and its two queries go on.
    EXPECT_TRUE(call("disconnect", R"({"connectionId":"conn"})").ok);
    // From here on the test holds the driver only through held, which it needs to let the queries
    // go. Once that is reset too, the weak pointer tells whether the commands have dropped their
    // references.
    std::weak_ptr<FakeDriver> weak = driver;
    auto held = driver;
    driver.reset();
    {
        std::lock_guard guard(held->mutex);
        held->hold_queries = false;
    }
    held->cv.notify_all();
    // Must come before the answers are awaited, or the test's own reference would keep the driver
    // alive and the check below would fail.
    held.reset();
    Answer a1 = slow1.get();
    Answer a2 = slow2.get();
    EXPECT_TRUE(a1.ok);
    // The two queries may finish in either order, so each is matched by its own answer and not by
    // what the driver recorded last.
    EXPECT_EQ(a1.value["rows"][0][0], "one");
    EXPECT_EQ(a2.value["rows"][0][0], "two");
    // The running commands held the last references; answered means released.
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(rejection("disconnect", R"({"connectionId":"conn"})"), "Connection not found: conn");
}

// Every query blocks until the driver is interrupted, as on a server that
// stopped answering.
class StalledDriver : public FakeDriver {
public:
    // These fields are guarded by the mutex inherited from FakeDriver. most_running keeps the
    // peak, so a limit that was exceeded for a moment still shows at the end.
    int running = 0;
    int most_running = 0;
    int started = 0;
    bool interrupted = false;

    QueryResult execute_query(std::string_view, std::optional<std::string_view>) override {
        std::unique_lock guard(mutex);
        ++started;
        most_running = std::max(most_running, ++running);
        cv.notify_all();
        // The flag is never cleared, so a query that arrives after the interrupt fails at once and
        // does not block.
        cv.wait(guard, [&] { return interrupted; });
        --running;
        throw DbError::database(kDisconnectedText);
    }
    // Wakes all blocked queries. Calling it again changes nothing, so both a disconnect and a
    // test's cleanup may do it.
    void interrupt() override {
        std::lock_guard guard(mutex);
        interrupted = true;
        cv.notify_all();
    }
    // Returns false after five seconds, so a test fails and does not hang. It compares for
    // equality, and a count that has already passed the wanted number does not satisfy it.
    bool wait_running(int count) {
        std::unique_lock guard(mutex);
        return cv.wait_for(guard, std::chrono::seconds(5), [&] { return running == count; });
    }
};

TEST_F(DispatcherTest, StalledConnectionHoldsAFewWorkersAndDisconnectEndsItsCalls) {
    auto stalled = std::make_shared<StalledDriver>();
    state->insert("stalled", stalled);
    // Whatever happens below, nothing stays blocked for the runner's destructor.
    struct Release {
        std::shared_ptr<StalledDriver> driver;
        // A failed ASSERT leaves the test function early, and this destructor still runs then,
        // before the fixture's runner is destroyed.
        ~Release() { driver->interrupt(); }
    } release{stalled};

    std::vector<std::future<Answer>> stuck;
    for (int i = 0; i < 300; ++i)
        stuck.push_back(start("execute_query", Json::parse(R"({"connectionId":"stalled","query":"BLPOP k 0"})")));
    // Eight of the 300 calls run and the other 292 wait. The count is true only for this moment;
    // the peak checked at the end shows that no ninth call joined later.
    ASSERT_TRUE(stalled->wait_running(8));

    auto other = start("list_tables", Json::parse(R"({"connectionId":"conn","database":"d"})"));
    // Asserted before get(), which would otherwise block for good if the call were stuck behind
    // the stalled ones.
    ASSERT_EQ(other.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_TRUE(other.get().ok);
    // This command uses no connection. Only the fact that it is answered matters here, not whether
    // the write succeeds.
    auto no_server = start("write_file", Json::parse(R"({"path":"","content":""})"));
    EXPECT_EQ(no_server.wait_for(std::chrono::seconds(1)), std::future_status::ready);

    // Disconnect is not queued behind the calls it ends; waiting ones never start.
    auto closed = start("disconnect", Json::parse(R"({"connectionId":"stalled"})"));
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_TRUE(closed.get().ok);
    // The eight interrupted calls and the 292 that were waiting give the same text, so a caller
    // cannot tell which of the two happened.
    for (auto& call : stuck) {
        ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        const Answer a = call.get();
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, "Database error: The connection was closed by disconnect");
    }
    std::lock_guard guard(stalled->mutex);
    EXPECT_EQ(stalled->most_running, 8);
    // Equal to the number that ran at once, which shows that the waiting calls were refused
    // without ever entering the driver.
    EXPECT_EQ(stalled->started, 8);
}

// A lane is per connection id: another connection's calls and a reconnect
// under the same id start afresh.
TEST_F(DispatcherTest, WaitingCallsOfADisconnectedIdAreRefusedOnly) {
    TaskRunner small_runner;
    // The last argument lets one call per connection run at a time, so a second call is enough to
    // form a queue.
    Dispatcher one_at_a_time(state, small_runner, 1);
    Bridge narrow(one_at_a_time, small_runner);
    auto stalled = std::make_shared<StalledDriver>();
    state->insert("stalled", stalled);
    struct Release {
        std::shared_ptr<StalledDriver> driver;
        // The local runner is declared earlier and so destroyed later; the blocked query is
        // released before its destructor runs.
        ~Release() { driver->interrupt(); }
    } release{stalled};
    // Hides the fixture's helper of the same name: it goes through the narrow bridge and returns a
    // future, not a finished answer.
    const auto call = [&](std::string_view command, const char* json) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        narrow.call(command, CallOrigin{}, Json::parse(json),
                    [promise](bool ok, ReplyValue value) { promise->set_value({ok, value.json()}); });
        return future;
    };
    auto first = call("execute_query", R"({"connectionId":"stalled","query":"q"})");
    // Makes sure the query holds the only place before the ping is sent; otherwise the ping might
    // run first.
    ASSERT_TRUE(stalled->wait_running(1));
    auto waiting = call("ping_connection", R"({"connectionId":"stalled"})");
    // The fake's ping returns at once, so a ping that is still unanswered can only be waiting for
    // its turn.
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_TRUE(call("list_databases", R"({"connectionId":"conn"})").get().ok);

    EXPECT_TRUE(call("disconnect", R"({"connectionId":"stalled"})").get().ok);
    EXPECT_EQ(waiting.get().value, "Database error: The connection was closed by disconnect");
    EXPECT_EQ(first.get().value, "Database error: The connection was closed by disconnect");
    // A call sent after the disconnect is no longer refused as closed; it goes on to the lookup
    // and finds no entry.
    EXPECT_EQ(call("ping_connection", R"({"connectionId":"stalled"})").get().value, "Connection not found: stalled");
    // Registers a new driver under the old id directly in the state, as a reconnect would leave
    // it. The ping then succeeds, so nothing of the earlier refusal clings to the id.
    state->insert("stalled", std::make_shared<FakeDriver>());
    EXPECT_TRUE(call("ping_connection", R"({"connectionId":"stalled"})").get().ok);
}

}  // namespace
}  // namespace qdb
