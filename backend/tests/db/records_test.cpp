#include <gtest/gtest.h>

#include "db/records.hpp"

namespace qdb {
namespace {

Json profile() {
    return Json::parse(R"({"id":"1","name":"n","driver":"postgres","host":"h","port":5432,
                           "username":"u","password":"p"})");
}

std::string config_refusal(const Json& value) {
    try {
        read_connection_config(value);
    } catch (const ReadError& e) {
        return e.what();
    }
    return "";
}

TEST(ConnectionConfigReader, ObjectFormReadsFieldsAndSkipsUnknownKeys) {
    Json p = profile();
    p["group"] = Json::object({{"anything", 1}});
    p["sslMode"] = "";
    p["database"] = nullptr;
    p["trustServerCertificate"] = true;
    const ConnectionConfig c = read_connection_config(p);
    EXPECT_EQ(c.id, "1");
    EXPECT_EQ(c.driver, DriverType::Postgres);
    EXPECT_EQ(c.port, 5432);
    EXPECT_FALSE(c.database.has_value());
    ASSERT_TRUE(c.sslMode.has_value());
    EXPECT_EQ(*c.sslMode, "");
    EXPECT_EQ(c.trustServerCertificate, true);
    EXPECT_FALSE(c.filePath.has_value());
}

TEST(ConnectionConfigReader, RefusalTexts) {
    struct Case {
        const char* name;
        std::function<void(Json&)> change;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"missing password", [](Json& p) { p.erase("password"); }, "missing field `password`"},
        {"missing id and name names id", [](Json& p) { p.erase("name"); p.erase("id"); },
         "missing field `id`"},
        {"port too large", [](Json& p) { p["port"] = 65536; },
         "invalid value: integer `65536`, expected u16"},
        {"negative port", [](Json& p) { p["port"] = -1; },
         "invalid value: integer `-1`, expected u16"},
        {"fractional port", [](Json& p) { p["port"] = 5432.5; },
         "invalid type: floating point `5432.5`, expected u16"},
        {"port written as float", [](Json& p) { p["port"] = 5432.0; },
         "invalid type: floating point `5432.0`, expected u16"},
        {"port as string", [](Json& p) { p["port"] = "5432"; },
         "invalid type: string \"5432\", expected u16"},
        {"host null", [](Json& p) { p["host"] = nullptr; }, "invalid type: null, expected a string"},
        {"unknown driver", [](Json& p) { p["driver"] = "MySQL"; },
         "unknown variant `MySQL`, expected one of `mysql`, `mongodb`, `postgres`, `redis`, "
         "`sqlserver`, `sqlite`, `mariadb`, `cockroachdb`, `tidb`, `oracle`, `dynamodb`"},
        {"bad optional bool", [](Json& p) { p["trustServerCertificate"] = "yes"; },
         "invalid type: string \"yes\", expected a boolean"},
    };
    for (const auto& c : cases) {
        Json p = profile();
        c.change(p);
        EXPECT_EQ(config_refusal(p), c.expected) << c.name;
    }
    EXPECT_EQ(config_refusal(Json(5)), "invalid type: integer `5`, expected struct ConnectionConfig");
}

TEST(ConnectionConfigReader, DriverAcceptsUnitVariantObject) {
    Json p = profile();
    p["driver"] = Json::object({{"sqlite", nullptr}});
    EXPECT_EQ(read_connection_config(p).driver, DriverType::Sqlite);
}

TEST(ConnectionConfigReader, ArrayForm) {
    Json nine = Json::array({"1", "n", "mysql", nullptr, "h", 3306, "u", "p", nullptr});
    const ConnectionConfig config = read_connection_config(nine);
    EXPECT_EQ(config.driver, DriverType::MySql);
    EXPECT_FALSE(config.sslMode.has_value());

    struct Case {
        std::size_t length;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {3, "invalid length 4, expected struct ConnectionConfig with 15 elements"},
        {8, "invalid length 8, expected struct ConnectionConfig with 15 elements"},
        {16, "invalid length 16, expected fewer elements in array"},
    };
    const Json full = Json::array({"1", "n", "mysql", nullptr, "h", 3306, "u", "p", nullptr, nullptr,
                                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
    for (const auto& c : cases) {
        Json a = Json::array();
        for (std::size_t i = 0; i < c.length; ++i) a.push_back(full[i]);
        EXPECT_EQ(config_refusal(a), c.expected) << c.length;
    }
}

TEST(ConnectionConfigReader, DuplicateKeyIsRefused) {
    // The bridge's parser keeps one value per key, so build the object by hand.
    Json p = profile();
    Json::object_t& members = p.get_ref<Json::object_t&>();
    members.emplace_back("id", "again");
    EXPECT_EQ(config_refusal(p), "duplicate field `id`");
}

TEST(FilterConditionReader, FormsAndRefusals) {
    const FilterCondition f = read_filter_condition(
        Json::parse(R"({"logic":"and","column":"age","operator":"gt","value":"5","x":1})"));
    EXPECT_EQ(f.column, "age");
    EXPECT_EQ(f.op, "gt");
    EXPECT_EQ(f.value, "5");
    EXPECT_FALSE(read_filter_condition(Json::parse(R"({"logic":"","column":"c","operator":"eq"})"))
                     .value.has_value());

    struct Case {
        const char* json;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {R"({"logic":"and","column":"a","operator":"eq","value":5})",
         "invalid type: integer `5`, expected a string"},
        {R"({"logic":"and","operator":"eq"})", "missing field `column`"},
        {R"(["and","a","eq"])", "invalid length 3, expected struct FilterCondition with 4 elements"},
        {R"(["and","a","eq",null,1])", "invalid length 5, expected fewer elements in array"},
        {R"("x")", "invalid type: string \"x\", expected struct FilterCondition"},
    };
    for (const auto& c : cases) {
        try {
            read_filter_condition(Json::parse(c.json));
            ADD_FAILURE() << c.json;
        } catch (const ReadError& e) {
            EXPECT_EQ(e.what(), c.expected) << c.json;
        }
    }
}

TEST(RecordWriters, KeysInOrderAndNullRowCount) {
    EXPECT_EQ(dump_json(to_json(TableInfo{"t", "BASE TABLE", std::nullopt})),
              R"({"name":"t","tableType":"BASE TABLE","rowCount":null})");
    EXPECT_EQ(dump_json(to_json(TableInfo{"t", "VIEW", -3})),
              R"({"name":"t","tableType":"VIEW","rowCount":-3})");
    EXPECT_EQ(to_reply(QueryResult{}).into_text(),
              R"({"columns":[],"rows":[],"affectedRows":0,"executionTimeMs":0})");
    QueryResult r;
    r.columns.push_back({"a", "int", true, false});
    r.columns.push_back({"k\"\xff", "text", false, true});  // a quote to escape, a byte that is no UTF-8
    r.rows.push_back(Json::array({1, Json::object({{"z", 1}, {"a", 2}})}));
    r.rows.begin_row();
    r.rows.add_int(-2);
    r.rows.add_null();
    r.rows.end_row();
    r.affectedRows = 3;
    r.executionTimeMs = 4;
    EXPECT_EQ(to_reply(std::move(r)).into_text(),
              R"({"columns":[{"name":"a","dataType":"int","isNullable":true,"isPrimaryKey":false},)"
              "{\"name\":\"k\\\"\xEF\xBF\xBD\",\"dataType\":\"text\",\"isNullable\":false,\"isPrimaryKey\":true}],"
              R"("rows":[[1,{"z":1,"a":2}],[-2,null]],"affectedRows":3,"executionTimeMs":4})");
}

TEST(RecordWriters, InvalidUtf8IsReplacedNotThrown) {
    EXPECT_EQ(dump_json(Json(std::string("a\xff" "b"))), "\"a\xEF\xBF\xBD" "b\"");
}

}  // namespace
}  // namespace qdb
