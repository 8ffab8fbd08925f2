// Against DynamoDB Local: ping, the table list, columns and the description text.
#include <algorithm>

#include "dynamodb_fixture.hpp"
#include "commands/driver_factory.hpp"

namespace qdb::test {
namespace {

using DynamoDbCatalogue = DynamoDbServerTest;

// The list of databases is the single name "default", and asking for the foreign keys of a table
// that doesn't exist gives an empty list, not an error. ping reports trouble by throwing, so a
// plain return is the check.
TEST_F(DynamoDbCatalogue, EmptyAccountAndFixedAnswers) {
    driver().ping();
    EXPECT_TRUE(driver().list_tables("default").empty());
    EXPECT_EQ(driver().list_databases(), std::vector<std::string>{"default"});
    EXPECT_TRUE(driver().list_foreign_keys("anything").empty());
    // The factory builds the same driver from the profile.
    create_driver(m_profile)->ping();
}

TEST_F(DynamoDbCatalogue, TablesOverSeveralPages) {
    // ListTables answers at most 100 names a page, in byte order: every
    // character a name may hold, both cases, across the pages.
    std::vector<std::string> expected;
    // The seven starts cover upper and lower case, a digit and the three punctuation marks, which
    // sort to different places in byte order.
    const char* starts[] = {"A", "z", "_", "-", ".", "9", "Q"};
    // 103 names are just enough to go past one page of 100, so a driver that stopped after the
    // first answer would lose three tables.
    for (int i = 0; i < 103; ++i) {
        char name[16];
        // The counter keeps names unique and the start cycles: 0 gives At000, 8 gives zt008 and
        // 102 gives .t102. Five characters and the end mark fit well within the buffer.
        std::snprintf(name, sizeof name, "%st%03d", starts[i % 7], i);
        create_table(name);
        expected.emplace_back(name);
    }
    // std::string compares by unsigned byte, so the expected order is - . 9 A Q _ z, which the
    // joined pages must match without gaps or repeats.
    std::sort(expected.begin(), expected.end());
    // The database name has no influence on the result; the tables come back whatever is passed.
    const auto tables = driver().list_tables("ignored");
    std::vector<std::string> names;
    for (const TableInfo& t : tables) {
        names.push_back(t.name);
        EXPECT_EQ(t.tableType, "TABLE");
        // The list carries no row count, so the count stays unset instead of reading as zero.
        EXPECT_EQ(t.rowCount, std::nullopt);
    }
    EXPECT_EQ(names, expected);
}

// All three calls reach the server and get its refusal, yet the text names only the class of
// failure, neither the table nor the server's own message.
TEST_F(DynamoDbCatalogue, MissingTable) {
    EXPECT_EQ(error_of([&] { driver().list_columns("default", "nope"); }), "Database error: service error");
    EXPECT_EQ(error_of([&] { driver().get_table_ddl("default", "nope"); }), "Database error: service error");
    EXPECT_EQ(error_of([&] { driver().get_rows("default", "nope", 100, 0, {}); }), "Database error: service error");
}

// A table with a sort key, a global and a local secondary index.
void create_orders(DynamoDbServerTest& test, const std::string& name) {
    // DynamoDB wants each attribute that serves as a key of the table or of an index to be
    // declared, and no others. That is why four attributes are declared though the table's own key
    // uses two. The local index shares the partition key pk, as such an index must.
    Json request = Json::parse(R"({
        "BillingMode": "PAY_PER_REQUEST",
        "AttributeDefinitions": [
            {"AttributeName": "pk", "AttributeType": "S"}, {"AttributeName": "sk", "AttributeType": "N"},
            {"AttributeName": "customer_identifier_of_35_letters", "AttributeType": "S"}, {"AttributeName": "placed", "AttributeType": "B"}],
        "KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"}, {"AttributeName": "sk", "KeyType": "RANGE"}],
        "GlobalSecondaryIndexes": [{"IndexName": "by_customer",
            "KeySchema": [{"AttributeName": "customer_identifier_of_35_letters", "KeyType": "HASH"}, {"AttributeName": "sk", "KeyType": "RANGE"}],
            "Projection": {"ProjectionType": "ALL"}}],
        "LocalSecondaryIndexes": [{"IndexName": "by_placed",
            "KeySchema": [{"AttributeName": "pk", "KeyType": "HASH"}, {"AttributeName": "placed", "KeyType": "RANGE"}],
            "Projection": {"ProjectionType": "KEYS_ONLY"}}]})");
    // The name is set after parsing, so the fixed request text serves any table name.
    request["TableName"] = name;
    test.call("CreateTable", request);
}

// Columns come from the declared attributes alone. The name holds capitals, a dot, a hyphen and an
// underscore, to show that these pass through unchanged.
TEST_F(DynamoDbCatalogue, ColumnsAndDescriptionOfKeysAndIndexes) {
    const std::string name = "Orders.with-a_long.name";
    create_orders(*this, name);
    // The item carries an attribute named extra, which must not show up as a column, since items
    // are not looked at here.
    put(name, R"({"pk":{"S":"a"},"sk":{"N":"1"},"customer_identifier_of_35_letters":{"S":"c"},"extra":{"S":"not declared"}})");
    // Both parts of the table's key are flagged as key and not null. Attributes that are keys of
    // an index only, customer_identifier_of_35_letters and placed, stay nullable.
    EXPECT_EQ(column_flags(driver().list_columns("default", name)),
              "pk:String:not-null:key sk:Number:not-null:key customer_identifier_of_35_letters:String placed:Binary ");
    // Count and size are the server's figures, so they are read from it and not written into the
    // expected text.
    const Json table = call("DescribeTable", Json{{"TableName", name}})["Table"];
    // Names are padded to 30 characters and followed by a space; a longer name isn't cut and
    // pushes its type to the right. The local index by_placed gets no section, although its
    // attribute placed is listed among the definitions.
    EXPECT_EQ(driver().get_table_ddl("default", name),
              "-- DynamoDB Table: " + name + "\n-- Status: Active\n-- Item Count (estimated): " +
                  dump_json(table["ItemCount"]) + "\n-- Table Size (bytes): " + dump_json(table["TableSizeBytes"]) +
                  "\n\nKEY SCHEMA:\n"
                  "  pk                             String  HASH (Partition Key)\n"
                  "  sk                             Number  RANGE (Sort Key)\n"
                  "\nATTRIBUTE DEFINITIONS (key attributes only):\n"
                  "  pk                             String\n"
                  "  sk                             Number\n"
                  "  customer_identifier_of_35_letters String\n"
                  "  placed                         Binary\n"
                  "\nBILLING MODE: Some(PayPerRequest)\n"
                  "\nGLOBAL SECONDARY INDEXES:\n"
                  "  by_customer\n"
                  "    customer_identifier_of_35_letters \u2192 HASH (Partition Key)\n"
                  "    sk \u2192 RANGE (Sort Key)");
}

// No table t exists here, yet the answers are not "service error": the refusal depends only on the
// kind of change asked for. Each of the four operations has its own wording.
TEST_F(DynamoDbCatalogue, ColumnChangesAreRefused) {
    EXPECT_EQ(error_of([&] { driver().add_column("d", "t", "c", "S", true, std::nullopt); }),
              "Database error: DynamoDB is schema-less. Columns (attributes) do not need to be declared in advance "
              "\u2014 simply include any attribute when inserting or updating an item.");
    EXPECT_EQ(error_of([&] { driver().drop_column("d", "t", "c"); }),
              "Database error: DynamoDB is schema-less. To remove an attribute, update each item individually and "
              "omit the attribute from the new value.");
    EXPECT_EQ(error_of([&] { driver().rename_column("d", "t", "a", "b"); }),
              "Database error: DynamoDB is schema-less and does not support renaming attributes.");
    EXPECT_EQ(error_of([&] { driver().modify_column("d", "t", "c", "N", false, "1"); }),
              "Database error: DynamoDB is schema-less and does not support modifying attribute types.");
}

}  // namespace
}  // namespace qdb::test
