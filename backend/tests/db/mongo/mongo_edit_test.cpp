// Document writes of the grid and the document view, and field operations.
#include "mongo_fixture.hpp"

using namespace qdb;
using namespace qdb::test;

class MongoEdit : public MongoPeerTest {
protected:
    static constexpr const char* kHex = "0123456789abcdef01234567";

    // The document as the grid shows it: the row of a find, as a JSON object.
    Json shown(const std::string& collection, const std::string& id_filter) {
        const QueryResult r = run(R"({"find": ")" + collection + R"(", "filter": )" + id_filter + "}");
        Json doc = Json::object();
        const Json cells = r.rows.at(0);
        for (std::size_t i = 0; i < r.columns.size(); ++i) doc[r.columns[i].name] = cells[i];
        return doc;
    }
};

TEST_F(MongoEdit, InsertRow) {
    driver().insert_row(db(), "c", Json::parse(R"({"_id": 1, "a": 1, "b": 2.0, "when": {"$date": "2024-05-01T10:30:00Z"}})"));
    driver().insert_row(db(), "c", Json::parse(R"({"a": "no id"})"));
    const auto docs = stored("c", R"({"_id": 1})");
    EXPECT_EQ(docs, std::vector<std::string>{R"({ "_id" : { "$numberLong" : "1" }, "a" : { "$numberLong" : "1" }, )"
                                             R"("b" : { "$numberDouble" : "2.0" }, )"
                                             R"("when" : { "$date" : { "$numberLong" : "1714559400000" } } })"});
    EXPECT_EQ(stored("c").size(), 2u);  // the second one got an _id
    EXPECT_EQ(error_of([&] { driver().insert_row(db(), "c", Json::parse("[1, 2]")); }),
              "Invalid input: Expected JSON object");
    EXPECT_EQ(error_of([&] { driver().insert_row(db(), "c", Json::parse(R"({"$oid": "0123456789abcdef01234567"})")); }),
              "Invalid input: Expected JSON object");
    const std::string duplicate = error_of([&] { driver().insert_row(db(), "c", Json::parse(R"({"_id": 1})")); });
    EXPECT_TRUE(duplicate.starts_with("Database error: E11000 duplicate key")) << duplicate;
}

TEST_F(MongoEdit, UpdateRowSetsFieldsOfOneDocument) {
    seed("c", {R"({"_id": {"$oid": "0123456789abcdef01234567"}, "name": "a", "n": 1})",
               R"({"_id": "0123456789abcdef01234567", "name": "text id"})", R"({"_id": {"$numberLong": "7"}})"});
    driver().update_row(db(), "c", Json::parse(R"({"_id": {"$oid": "0123456789abcdef01234567"}})"),
                        Json::parse(R"({"_id": 5, "name": "x"})"));
    EXPECT_EQ(without_envelope(logged("update").back()),
              Json::parse(R"({"update": "c", "ordered": true, "updates": [{"q": {"_id": {"$oid": "0123456789abcdef01234567"}},
                              "u": {"$set": {"name": "x"}}}]})"));
    EXPECT_EQ(stored("c", R"({"_id": {"$oid": "0123456789abcdef01234567"}})"),
              std::vector<std::string>{R"({ "_id" : { "$oid" : "0123456789abcdef01234567" }, "name" : "x", )"
                                       R"("n" : { "$numberInt" : "1" } })"});
    // The same values again is still a match.
    EXPECT_NO_THROW(driver().update_row(db(), "c", Json::parse(R"({"_id": {"$oid": "0123456789abcdef01234567"}})"),
                                        Json::parse(R"({"name": "x"})")));
    driver().update_row(db(), "c", Json::parse(R"({"_id": 7})"), Json::parse(R"({"seven": true})"));
    EXPECT_EQ(stored("c", R"({"seven": true})").size(), 1u);

    driver().delete_row(db(), "c", Json::parse(R"({"_id": {"$oid": "0123456789abcdef01234567"}})"));
    const std::string no_match =
        "Database error: No document matched the supplied _id (it may have been deleted or the type does not match)";
    EXPECT_EQ(error_of([&] { driver().update_row(db(), "c", Json::parse(R"({"_id": {"$oid": "0123456789abcdef01234567"}})"),
                                                 Json::parse(R"({"a": 1})")); }),
              no_match);
    EXPECT_EQ(error_of([&] { driver().update_row(db(), "c", Json::parse("[]"), Json::object()); }),
              "Invalid input: Expected JSON object for primary key");
    EXPECT_EQ(error_of([&] { driver().update_row(db(), "c", Json::object(), Json::parse("5")); }),
              "Invalid input: Primary key filter is empty");
    EXPECT_EQ(error_of([&] { driver().update_row(db(), "c", Json{{"_id", 7}}, Json::parse("5")); }),
              "Invalid input: Expected JSON object for update");
}

// Two documents whose keys show alike, an ObjectId and its hexadecimal text:
// each write reaches the one of the kind it was given.
TEST_F(MongoEdit, TextKeysAndObjectIdsAreDifferentDocuments) {
    const std::string oid = R"({"_id": {"$oid": "0123456789abcdef01234567"}})";
    const std::string text = R"({"_id": "0123456789abcdef01234567"})";
    seed("c", {R"({"_id": {"$oid": "0123456789abcdef01234567"}, "v": "object id"})",
               R"({"_id": "0123456789abcdef01234567", "v": "text"})"});
    driver().update_row(db(), "c", Json{{"_id", kHex}}, Json::parse(R"({"v": "text edited"})"));
    EXPECT_EQ(stored("c", oid), std::vector<std::string>{
                                    R"({ "_id" : { "$oid" : "0123456789abcdef01234567" }, "v" : "object id" })"});
    EXPECT_EQ(stored("c", text),
              std::vector<std::string>{R"({ "_id" : "0123456789abcdef01234567", "v" : "text edited" })"});
    driver().replace_document(db(), "c", Json::parse(oid), Json::parse(R"({"v": "object id replaced"})"));
    EXPECT_EQ(stored("c", text),
              std::vector<std::string>{R"({ "_id" : "0123456789abcdef01234567", "v" : "text edited" })"});

    driver().delete_row(db(), "c", Json{{"_id", kHex}});
    EXPECT_EQ(stored("c"), std::vector<std::string>{
                               R"({ "_id" : { "$oid" : "0123456789abcdef01234567" }, "v" : "object id replaced" })"});
    EXPECT_EQ(error_of([&] { driver().delete_row(db(), "c", Json{{"_id", kHex}}); }),
              "Database error: No document matched the supplied _id (it may have already been deleted)");
    EXPECT_EQ(stored("c").size(), 1u);
}

// A changed number keeps its field's stored kind when it fits that kind.
TEST_F(MongoEdit, ChangedNumbersKeepTheirKind) {
    seed("c", {R"J({"_id": 1, "i": {"$numberInt": "5"}, "big": {"$numberInt": "5"}, "frac": {"$numberInt": "5"},
        "d": {"$numberDouble": "5.0"}, "l": {"$numberLong": "5"}, "dec": {"$numberDecimal": "5.0"},
        "nested": {"i": {"$numberInt": "1"}}, "list": [{"$numberInt": "1"}, {"$numberDouble": "2.5"}],
        "s": "5"})J"});
    driver().update_row(db(), "c", Json{{"_id", 1}}, Json::parse(R"({"i": 6, "big": 3000000000, "frac": 6.5,
        "d": 6, "l": 6, "dec": 6.25, "nested": {"i": -7}, "list": [2, 3], "s": 6})"));
    EXPECT_EQ(stored("c"), std::vector<std::string>{
        R"J({ "_id" : { "$numberInt" : "1" }, "i" : { "$numberInt" : "6" }, "big" : { "$numberLong" : "3000000000" }, )J"
        R"J("frac" : { "$numberDouble" : "6.5" }, "d" : { "$numberDouble" : "6.0" }, "l" : { "$numberLong" : "6" }, )J"
        R"J("dec" : { "$numberDecimal" : "6.25" }, "nested" : { "i" : { "$numberInt" : "-7" } }, )J"
        R"J("list" : [ { "$numberInt" : "2" }, { "$numberDouble" : "3.0" } ], "s" : { "$numberLong" : "6" } })J"});
}

TEST_F(MongoEdit, DeleteRow) {
    seed("c", {R"({"_id": 1})", R"({"_id": 2})"});
    driver().delete_row(db(), "c", Json::parse(R"({"_id": 1})"));
    EXPECT_EQ(stored("c").size(), 1u);
    EXPECT_EQ(error_of([&] { driver().delete_row(db(), "c", Json::parse(R"({"_id": 1})")); }),
              "Database error: No document matched the supplied _id (it may have already been deleted)");
    EXPECT_EQ(error_of([&] { driver().delete_row(db(), "c", Json::object()); }),
              "Invalid input: Primary key filter is empty");
    EXPECT_EQ(error_of([&] { driver().delete_row(db(), "c", Json("abc")); }),
              "Invalid input: Expected JSON object for primary key");
}

TEST_F(MongoEdit, ReplaceDocumentKeepsItsId) {
    seed("c", {R"({"_id": 1, "a": 1, "b": 1})"});
    driver().replace_document(db(), "c", Json::parse(R"({"_id": 1})"), Json::parse(R"({"_id": 9, "a": 2})"));
    EXPECT_EQ(stored("c"), std::vector<std::string>{R"({ "_id" : { "$numberInt" : "1" }, "a" : { "$numberInt" : "2" } })"});
    EXPECT_EQ(error_of([&] { driver().replace_document(db(), "c", Json{{"_id", 2}}, Json::object()); }),
              "Database error: No document matched the supplied _id");
    EXPECT_EQ(error_of([&] { driver().replace_document(db(), "c", Json{{"_id", 1}}, Json::parse("[1]")); }),
              "Invalid input: replacement must be a JSON object");
    EXPECT_EQ(error_of([&] { driver().replace_document(db(), "c", Json(1), Json::object()); }),
              "Invalid input: Expected JSON object for primary key");
}

namespace {

// A document holding every kind whose JSON form does not convert back.
constexpr const char* kAllKinds = R"J({"_id": 1, "i": {"$numberInt": "5"}, "d": {"$numberDouble": "5.0"},
    "nan": {"$numberDouble": "NaN"}, "far": {"$date": {"$numberLong": "253402300800000"}},
    "bin": {"$binary": {"base64": "AQI=", "subType": "04"}}, "ts": {"$timestamp": {"t": 17, "i": 3}},
    "re": {"$regularExpression": {"pattern": "^a", "options": "i"}}, "min": {"$minKey": 1}, "max": {"$maxKey": 1},
    "code": {"$code": "f()"}, "nested": {"i": {"$numberInt": "1"}, "s": "x"}, "list": [{"$numberInt": "1"}, "y"],
    "text": "old"})J";

constexpr const char* kAllKindsStored = R"J({ "_id" : { "$numberInt" : "1" }, "i" : { "$numberInt" : "5" }, )J"
    R"J("d" : { "$numberDouble" : "5.0" }, "nan" : { "$numberDouble" : "NaN" }, )J"
    R"J("far" : { "$date" : { "$numberLong" : "253402300800000" } }, )J"
    R"J("bin" : { "$binary" : { "base64" : "AQI=", "subType" : "04" } }, )J"
    R"J("ts" : { "$timestamp" : { "t" : 17, "i" : 3 } }, )J"
    R"J("re" : { "$regularExpression" : { "pattern" : "^a", "options" : "i" } }, )J"
    R"J("min" : { "$minKey" : 1 }, "max" : { "$maxKey" : 1 }, "code" : { "$code" : "f()" }, )J";

}  // namespace

// Saving the document view sends the whole document back as it was shown;
// what the user did not change keeps its stored kind and value.
TEST_F(MongoEdit, ReplaceKeepsWhatWasNotChanged) {
    seed("c", {kAllKinds});
    Json doc = shown("c", R"({"_id": 1})");
    EXPECT_EQ(doc["bin"], "Binary { subtype: Uuid, bytes: [1, 2] }");
    doc["text"] = "new";
    doc["nested"]["s"] = "z";
    doc["list"][1] = "w";
    doc["added"] = 5;
    driver().replace_document(db(), "c", Json{{"_id", 1}}, doc);
    EXPECT_EQ(stored("c"), std::vector<std::string>{std::string(kAllKindsStored) +
                                                    R"J("nested" : { "i" : { "$numberInt" : "1" }, "s" : "z" }, )J"
                                                    R"J("list" : [ { "$numberInt" : "1" }, "w" ], "text" : "new", )J"
                                                    R"J("added" : { "$numberLong" : "5" } })J"});
    // A changed field takes its new value, a number in its stored kind; a removed one is gone.
    doc = shown("c", R"({"_id": 1})");
    doc["i"] = 6;
    doc.erase("ts");
    driver().replace_document(db(), "c", Json{{"_id", 1}}, doc);
    const std::string now = stored("c").at(0);
    EXPECT_NE(now.find(R"("i" : { "$numberInt" : "6" })"), std::string::npos) << now;
    EXPECT_EQ(now.find("timestamp"), std::string::npos) << now;
    EXPECT_NE(now.find(R"("bin" : { "$binary" : { "base64" : "AQI=", "subType" : "04" } })"), std::string::npos) << now;
}

// The grid may send a whole row to update_row: untouched fields keep their kind too.
TEST_F(MongoEdit, UpdateKeepsWhatWasNotChanged) {
    seed("c", {kAllKinds});
    Json doc = shown("c", R"({"_id": 1})");
    doc["text"] = "new";
    driver().update_row(db(), "c", Json{{"_id", 1}}, doc);
    EXPECT_EQ(stored("c"), std::vector<std::string>{std::string(kAllKindsStored) +
                                                    R"J("nested" : { "i" : { "$numberInt" : "1" }, "s" : "x" }, )J"
                                                    R"J("list" : [ { "$numberInt" : "1" }, "y" ], "text" : "new" })J"});
}

TEST_F(MongoEdit, FieldOperations) {
    seed("c", {R"({"_id": 1, "a": 1, "x": 1})", R"({"_id": 2, "x": 2})"});
    EXPECT_NO_THROW(driver().add_column(db(), "c", "", "anything", true, std::nullopt));
    driver().drop_column(db(), "c", "x");
    EXPECT_NO_THROW(driver().drop_column(db(), "c", "never"));
    driver().rename_column(db(), "c", "a", "b");
    EXPECT_EQ(stored("c"), (std::vector<std::string>{R"({ "_id" : { "$numberInt" : "1" }, "b" : { "$numberInt" : "1" } })",
                                                     R"({ "_id" : { "$numberInt" : "2" } })"}));
    EXPECT_EQ(without_envelope(logged("update").back()),
              Json::parse(R"({"update": "c", "ordered": true, "updates": [{"q": {}, "u": {"$rename": {"a": "b"}},
                              "multi": true}]})"));
    EXPECT_EQ(error_of([&] { driver().rename_column(db(), "c", "b", "$bad"); }).substr(0, 16), "Database error: ");
    EXPECT_EQ(error_of([&] { driver().modify_column(db(), "c", "b", "int", true, std::nullopt); }),
              "Invalid input: MongoDB does not support column type modifications");
    EXPECT_EQ(error_of([&] { driver().get_table_ddl(db(), "c"); }), "Invalid input: DDL is not supported for MongoDB");
}
