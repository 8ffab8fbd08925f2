// JSON commands of the query editor against the peer, read back from its log.
#include "mongo_fixture.hpp"

using namespace qdb;
using namespace qdb::test;

class MongoQuery : public MongoPeerTest {};

TEST_F(MongoQuery, RefusalsBeforeAnythingIsSent) {
    const std::string not_json =
        R"(Invalid input: MongoDB queries must be JSON. Use {"find": "collection", "filter": {...}} format)";
    const std::string unsupported =
        R"(Invalid input: Unsupported operation. Use {"find": "..."}, {"insert": "..."}, {"update": "..."} or {"delete": "..."})";
    EXPECT_EQ(unsupported.size(), 15 + 101u);
    EXPECT_EQ(not_json.size(), 15 + 80u);
    const std::pair<std::string, std::string> cases[] = {
        {"", not_json},
        {"{\"find\": ", not_json},
        {"find users", not_json},
        {"[1]", "Invalid input: Query must be a JSON object"},
        {"\"x\"", "Invalid input: Query must be a JSON object"},
        {R"({"find": 5})", unsupported},
        {R"({"aggregate": "c"})", unsupported},
        {R"({"count": "c", "insert": 1})", unsupported},
    };
    for (const auto& [query, error] : cases) EXPECT_EQ(error_of([&] { run(query); }), error) << query;
    // No database from the argument, "db" or the profile.
    EXPECT_EQ(error_of([&] { driver().execute_query(R"({"find": "users"})", std::nullopt); }),
              "Invalid input: No database specified");
    EXPECT_EQ(error_of([&] { driver().execute_query(R"({"find": "users", "db": 5})", std::nullopt); }),
              "Invalid input: No database specified");
}

TEST_F(MongoQuery, FindWithTheLimitRead) {
    seed("users", {R"({"_id": 1, "n": "a"})", R"({"_id": 2, "n": "b"})", R"({"_id": 3, "n": "c"})"});
    const std::pair<std::string, std::string> cases[] = {
        {R"({"find": "users"})", R"({"$numberLong":"100"})"},
        {R"({"find": "users", "limit": 2.5})", R"({"$numberLong":"100"})"},
        {R"({"find": "users", "limit": "5"})", R"({"$numberLong":"100"})"},
        {R"({"find": "users", "limit": null})", R"({"$numberLong":"100"})"},
        {R"({"find": "users", "limit": 18446744073709551615})", R"({"$numberLong":"100"})"},
        {R"({"find": "users", "limit": 2})", R"({"$numberLong":"2"})"},
        {R"({"find": "users", "limit": 0})", R"({"$numberLong":"0"})"},  // no limit at all
    };
    for (const auto& [query, limit] : cases) {
        const std::size_t before = logged("find").size();
        run(query);
        const auto finds = logged("find");
        ASSERT_EQ(finds.size(), before + 1) << query;
        EXPECT_EQ(dump_json(finds.back().value("limit", Json())), limit) << query;
    }
    EXPECT_EQ(run(R"({"find": "users", "limit": 2})").rows.size(), 2u);
    // A negative limit asks for one batch of that many, as the find command spells it.
    const QueryResult negative = run(R"({"find": "users", "limit": -2})");
    EXPECT_EQ(negative.rows.size(), 2u);
    EXPECT_EQ(dump_json(logged("find").back()["limit"]), R"({"$numberLong":"2"})");
    EXPECT_EQ(logged("find").back()["singleBatch"], true);
}

TEST_F(MongoQuery, FindFilterAndResultShape) {
    seed("users", {R"({"_id": {"$oid": "0123456789abcdef01234567"}, "name": "ann", "age": {"$numberInt": "30"}})",
                   R"({"_id": "0123456789abcdef01234567", "name": "bob", "tags": ["x"]})",
                   R"({"_id": 3, "name": null, "age": 1.5})"});
    QueryResult r = run(R"({"find": "users", "filter": {"_id": {"$oid": "0123456789abcdef01234567"}}})");
    EXPECT_EQ(dump_rows(r), R"([[{"$oid":"0123456789abcdef01234567"},"ann",30]])");
    EXPECT_EQ(columns_text(r.columns), "_id:ObjectId?* name:String? age:Int32? ");
    EXPECT_EQ(r.affectedRows, 0u);
    EXPECT_EQ(without_envelope(logged("find").back()),
              Json::parse(R"({"find": "users", "filter": {"_id": {"$oid": "0123456789abcdef01234567"}},
                              "limit": {"$numberLong": "100"}})"));

    r = run(R"({"find": "users", "filter": {"_id": "0123456789abcdef01234567"}})");
    EXPECT_EQ(dump_rows(r), R"([["0123456789abcdef01234567","bob",["x"]]])");
    // A filter that is not a document reads everything; "sort" and "skip" are ignored.
    r = run(R"({"find": "users", "filter": [1, 2], "sort": {"name": -1}, "skip": 2})");
    EXPECT_EQ(columns_text(r.columns), "_id:ObjectId?* name:String? age:Int32? tags:Array? ");
    EXPECT_EQ(dump_rows(r), R"([[{"$oid":"0123456789abcdef01234567"},"ann",30,{"$undefined":true}],)"
                            R"(["0123456789abcdef01234567","bob",{"$undefined":true},["x"]],)"
                            R"([3,null,1.5,{"$undefined":true}]])");
    EXPECT_EQ(without_envelope(logged("find").back()), Json::parse(R"({"find": "users", "filter": {},
                                                                       "limit": {"$numberLong": "100"}})"));
    r = run(R"({"find": "nobody"})");
    EXPECT_TRUE(r.columns.empty());
    EXPECT_TRUE(r.rows.empty());
}

// More documents than one batch: the cursor is read to its end.
TEST_F(MongoQuery, FindReadsEveryBatch) {
    std::vector<std::string> docs;
    for (int i = 0; i < 250; ++i) docs.push_back(R"({"_id": )" + std::to_string(i) + "}");
    seed("many", docs);
    const QueryResult r = run(R"({"find": "many", "limit": 1000})");
    EXPECT_EQ(r.rows.size(), 250u);
    EXPECT_EQ(r.rows.back(), Json::parse("[249]"));
    EXPECT_FALSE(logged("getMore").empty());
}

// "db" only chooses the database: a real server refuses it as a field of
// the command, so it is not sent.
TEST_F(MongoQuery, WriteCommandsWithoutStrayDbMember) {
    const std::string other = db() + "_x";
    const QueryResult r = driver().execute_query(
        R"({"insert": "c", "documents": [{"a": 1}, {"a": 2.5}], "db": ")" + other + R"(", "ordered": true})",
        std::nullopt);
    EXPECT_EQ(columns_text(r.columns), "result:Document ");
    EXPECT_EQ(dump_rows(r), R"([[{"n":2,"ok":1.0}]])");
    EXPECT_EQ(r.affectedRows, 2u);
    const auto inserts = logged_commands(other, "insert");
    ASSERT_EQ(inserts.size(), 1u);
    EXPECT_EQ(without_envelope(inserts.back()),
              Json::parse(R"({"insert": "c", "documents": [{"a": {"$numberLong": "1"}}, {"a": {"$numberDouble": "2.5"}}],
                              "ordered": true})"));
    // The database argument wins over "db".
    run(R"({"insert": "c", "documents": [{"a": 3}], "db": "elsewhere"})");
    EXPECT_EQ(stored("c").size(), 1u);
    driver().execute_query(R"({"delete": "c", "deletes": [{"q": {}, "limit": 0}]})", other);
}

TEST_F(MongoQuery, WriteCommandRepliesAndCounts) {
    seed("c", {R"({"_id": 1, "a": 1})", R"({"_id": 2, "a": 1})", R"({"_id": 3, "a": {"$numberLong": "2"}})"});
    QueryResult r = run(R"({"update": "c", "updates": [{"q": {"a": 1}, "u": {"$set": {"b": 1}}, "multi": true},
                                                       {"q": {"_id": 3}, "u": {"$set": {"a": 2}}}]})");
    EXPECT_EQ(dump_rows(r), R"([[{"n":3,"nModified":2,"ok":1.0}]])");
    EXPECT_EQ(r.affectedRows, 2u);
    r = run(R"({"delete": "c", "deletes": [{"q": {"a": 1}, "limit": 0}]})");
    EXPECT_EQ(r.affectedRows, 2u);
    // The update's one-member forms convert at any depth.
    run(R"({"update": "c", "updates": [{"q": {"_id": 3}, "u": {"$set": {"when": {"$date": "2024-05-01T10:30:00Z"},
                                                                        "d": {"$numberDecimal": "1.50"}}}}]})");
    EXPECT_EQ(stored("c"), std::vector<std::string>{R"({ "_id" : { "$numberInt" : "3" }, "a" : { "$numberLong" : "2" }, )"
                                                    R"("when" : { "$date" : { "$numberLong" : "1714559400000" } }, )"
                                                    R"("d" : { "$numberDecimal" : "1.50" } })"});
    // A server's refusal is the client's message; a write error is part of the reply.
    EXPECT_EQ(error_of([&] { run(R"({"insert": "c", "documents": [{"a": 1}], "limit": 5})"); }),
              "Database error: BSON field 'insert.limit' is an unknown field.");
    r = run(R"({"insert": "c", "documents": [{"_id": 3}]})");
    EXPECT_EQ(r.affectedRows, 0u);
    EXPECT_NE(r.rows.text().find("E11000 duplicate key"), std::string::npos);
    // The first of the three names holding a text decides; the others are copied.
    EXPECT_EQ(error_of([&] { run(R"({"update": 1, "delete": "c", "deletes": [{"q": {}, "limit": 0}]})"); }),
              "Database error: BSON field 'delete.update' is an unknown field.");
}

// Every BSON kind as the grid receives it.
TEST_F(MongoQuery, EveryKindThroughTheServer) {
    seed("kinds", {R"J({"_id": 1, "d": 5.0, "nan": {"$numberDouble": "NaN"}, "i": {"$numberInt": "-7"},
                      "l": {"$numberLong": "9007199254740993"}, "dec": {"$numberDecimal": "1.50"},
                      "old": {"$date": {"$numberLong": "-1"}}, "far": {"$date": {"$numberLong": "253402300800000"}},
                      "bin": {"$binary": {"base64": "AQI=", "subType": "00"}},
                      "re": {"$regularExpression": {"pattern": "^a", "options": "i"}},
                      "ts": {"$timestamp": {"t": 17, "i": 3}}, "min": {"$minKey": 1}, "max": {"$maxKey": 1},
                      "code": {"$code": "f()"}, "doc": {"z": [true, null]}})J"});
    const QueryResult r = run(R"({"find": "kinds"})");
    EXPECT_EQ(columns_text(r.columns),
              "_id:Int32?* d:Double? nan:Double? i:Int32? l:Int64? dec:Decimal128? old:DateTime? far:DateTime? "
              "bin:Unknown? re:Unknown? ts:Unknown? min:Unknown? max:Unknown? code:Unknown? doc:Document? ");
    EXPECT_EQ(dump_rows(r), R"J([[1,5.0,null,-7,9007199254740993,{"$numberDecimal":"1.50"},)J"
                            R"J({"$date":"1969-12-31T23:59:59.999Z"},{"$date":"253402300800000"},)J"
                            R"J("Binary { subtype: Generic, bytes: [1, 2] }","Regex { pattern: \"^a\", options: \"i\" }",)J"
                            R"J("Timestamp { time: 17, increment: 3 }","MinKey","MaxKey","JavaScriptCode(\"f()\")",)J"
                            R"J({"z":[true,null]}]])J");
}
