// BSON values to JSON and back, and the columns and rows of a batch.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mongo_test_util.hpp"

using namespace qdb;
using namespace qdb::mongo;
using namespace qdb::test;

namespace {

struct RoundTrip {
    const char* json;
    const char* bson;  // canonical extended JSON of {"v": ...}
    const char* back;  // our JSON text of that document
};

}  // namespace

TEST(MongoConvert, JsonToBsonAndBack) {
    const RoundTrip cases[] = {
        {"null", R"({ "v" : null })", R"({"v":null})"},
        {"true", R"({ "v" : true })", R"({"v":true})"},
        {"5", R"({ "v" : { "$numberLong" : "5" } })", R"({"v":5})"},
        {"-5", R"({ "v" : { "$numberLong" : "-5" } })", R"({"v":-5})"},
        {"9223372036854775807", R"({ "v" : { "$numberLong" : "9223372036854775807" } })",
         R"({"v":9223372036854775807})"},
        {"18446744073709551615", R"({ "v" : { "$numberDouble" : "18446744073709551616.0" } })",
         R"({"v":1.8446744073709552e19})"},
        {"5.0", R"({ "v" : { "$numberDouble" : "5.0" } })", R"({"v":5.0})"},
        // Numbers no double holds are the nearest Double, as they always were.
        {"12345678901234567890123", R"({ "v" : { "$numberDouble" : "1.2345678901234567741e+22" } })",
         R"({"v":1.2345678901234568e22})"},
        {"-0.12345678901234567890123", R"({ "v" : { "$numberDouble" : "-0.12345678901234567737" } })",
         R"({"v":-0.12345678901234568})"},
        {"1e-400", R"({ "v" : { "$numberDouble" : "0.0" } })", R"({"v":0.0})"},
        {R"("x\u0000y")", R"({ "v" : "x\u0000y" })", R"({"v":"x\u0000y"})"},
        {R"({"$oid":"0123456789abcdef01234567"})", R"({ "v" : { "$oid" : "0123456789abcdef01234567" } })",
         R"({"v":{"$oid":"0123456789abcdef01234567"}})"},
        // Upper-case digits are read, and come back in lower case.
        {R"({"$oid":"0123456789ABCDEF01234567"})", R"({ "v" : { "$oid" : "0123456789abcdef01234567" } })",
         R"({"v":{"$oid":"0123456789abcdef01234567"}})"},
        {R"({"$oid":"xyz"})", R"({ "v" : { "$oid" : "xyz" } })", R"({"v":{"$oid":"xyz"}})"},
        {R"({"$oid":"0123456789abcdef01234567","b":1})",
         R"({ "v" : { "$oid" : "0123456789abcdef01234567", "b" : { "$numberLong" : "1" } } })",
         R"({"v":{"$oid":"0123456789abcdef01234567","b":1}})"},
        {R"({"$date":"2024-05-01T12:30:00.123456+02:00"})",
         R"({ "v" : { "$date" : { "$numberLong" : "1714559400123" } } })",
         R"({"v":{"$date":"2024-05-01T10:30:00.123Z"}})"},
        {R"({"$date":"1969-12-31t23:59:59.9z"})", R"({ "v" : { "$date" : { "$numberLong" : "-100" } } })",
         R"({"v":{"$date":"1969-12-31T23:59:59.9Z"}})"},
        {R"({"$date":5})", R"({ "v" : { "$date" : { "$numberLong" : "5" } } })", R"({"v":{"$date":5}})"},
        {R"({"$date":"2023-02-29T00:00:00Z"})", R"({ "v" : { "$date" : "2023-02-29T00:00:00Z" } })",
         R"({"v":{"$date":"2023-02-29T00:00:00Z"}})"},
        {R"({"$date":"2024-05-01T12:30:00"})", R"({ "v" : { "$date" : "2024-05-01T12:30:00" } })",
         R"({"v":{"$date":"2024-05-01T12:30:00"}})"},
        {R"({"$numberDecimal":"1.50"})", R"({ "v" : { "$numberDecimal" : "1.50" } })",
         R"({"v":{"$numberDecimal":"1.50"}})"},
        {R"({"$numberDecimal":"-0.000"})", R"({ "v" : { "$numberDecimal" : "-0.000" } })",
         R"({"v":{"$numberDecimal":"-0.000"}})"},
        {R"({"$numberDecimal":"one"})", R"({ "v" : { "$numberDecimal" : "one" } })",
         R"({"v":{"$numberDecimal":"one"}})"},
        // No other extended form is read.
        {R"({"$numberLong":"5"})", R"({ "v" : { "$numberLong" : "5" } })", R"({"v":{"$numberLong":"5"}})"},
        {R"([{"$oid":"0123456789abcdef01234567"},{"$oid":"aaaaaaaaaaaaaaaaaaaaaaaa"}])",
         R"({ "v" : [ { "$oid" : "0123456789abcdef01234567" }, { "$oid" : "aaaaaaaaaaaaaaaaaaaaaaaa" } ] })",
         R"({"v":[{"$oid":"0123456789abcdef01234567"},{"$oid":"aaaaaaaaaaaaaaaaaaaaaaaa"}]})"},
        {R"({"z":1,"a":{"y":2.5,"b":[]}})",
         R"({ "v" : { "z" : { "$numberLong" : "1" }, "a" : { "y" : { "$numberDouble" : "2.5" }, "b" : [  ] } } })",
         R"({"v":{"z":1,"a":{"y":2.5,"b":[]}}})"},
    };
    for (const RoundTrip& c : cases) {
        const Bson doc = json_object_to_bson_document(parse_json_exact(R"({"v":)" + std::string(c.json) + "}"));
        EXPECT_EQ(canonical(*doc), c.bson) << c.json;
        EXPECT_EQ(our_json(*doc), c.back) << c.json;
        EXPECT_EQ(dump_json(bson_document_to_json_object(*doc)), c.back) << c.json;
    }
}

TEST(MongoConvert, OnlyObjectsThatAreNotOneOfTheFormsAreDocuments) {
    EXPECT_TRUE(json_to_bson_document(Json::parse(R"({"a":1})")));
    EXPECT_TRUE(json_to_bson_document(Json::object()));
    EXPECT_TRUE(json_to_bson_document(Json::parse(R"({"$oid":"nope"})")));
    EXPECT_FALSE(json_to_bson_document(Json::parse(R"({"$oid":"0123456789abcdef01234567"})")));
    EXPECT_FALSE(json_to_bson_document(Json::parse(R"({"$numberDecimal":"1"})")));
    EXPECT_FALSE(json_to_bson_document(Json::parse("[1,2]")));
    EXPECT_FALSE(json_to_bson_document(Json("x")));
}

TEST(MongoConvert, FieldNameWithNulIsRefused) {
    try {
        json_object_to_bson_document(Json::parse(R"({"a\u0000b":1})"));
        FAIL() << "no error";
    } catch (const DbError& e) {
        EXPECT_EQ(e.display(), "Invalid input: Field name contains illegal character '\\0'");
    }
}

TEST(MongoConvert, DateTexts) {
    constexpr std::int64_t kDay = 86'400'000;
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {1714566600000, "2024-05-01T12:30:00Z"},
        {1714566600500, "2024-05-01T12:30:00.5Z"},
        {1714566600250, "2024-05-01T12:30:00.25Z"},
        {1714566600007, "2024-05-01T12:30:00.007Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
        {-kDay, "1969-12-31T00:00:00Z"},
        {-62135596800000, "0001-01-01T00:00:00Z"},
        {-62167219200000, "0000-01-01T00:00:00Z"},
        {253402300799999, "9999-12-31T23:59:59.999Z"},
        // Before the year 0 and past 9999 RFC 3339 has no form.
        {-62167219200000 - 1, "-0001-12-31 23:59:59.999 +00:00:00"},
        {-62167219200000 - 365 * kDay, "-0001-01-01 00:00:00.0 +00:00:00"},
        {-377705116800000, "-9999-01-01 00:00:00.0 +00:00:00"},
        {-377705116800000 - 1, "-377705116800001"},
        {253402300800000, "253402300800000"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
    };
    for (const auto& [ms, text] : cases) EXPECT_EQ(bson_date_text(ms), text) << ms;
}

TEST(MongoConvert, KindsWithoutJsonFormAsDebugText) {
    Bson doc = new_bson();
    bson_t* d = doc.get();
    const std::uint8_t bytes[] = {1, 2};
    bson_oid_t oid;
    bson_oid_init_from_string(&oid, "0123456789abcdef01234567");
    Bson scope = bson_from_json(R"({"a": {"$numberInt": "5"}, "b": {"$numberLong": "6"}, "s": "q\"\n",
                                    "d": [1.5, {"x": null}]})");
    bson_append_double(d, "nan", -1, std::nan(""));
    bson_append_double(d, "inf", -1, -std::numeric_limits<double>::infinity());
    bson_append_int32(d, "i32", -1, 7);
    bson_append_regex(d, "regex", -1, "a\"b\\", "i");
    bson_append_code(d, "code", -1, "f()");
    bson_append_code_with_scope(d, "scoped", -1, "g(a)", scope.get());
    bson_append_timestamp(d, "ts", -1, 17, 3);
    bson_append_binary(d, "bin", -1, BSON_SUBTYPE_BINARY, bytes, 2);
    bson_append_binary(d, "uuid", -1, BSON_SUBTYPE_UUID, bytes, 1);
    bson_append_binary(d, "old", -1, BSON_SUBTYPE_BINARY_DEPRECATED, bytes, 2);
    bson_append_binary(d, "user", -1, static_cast<bson_subtype_t>(0x80), bytes, 0);
    bson_append_binary(d, "reserved", -1, static_cast<bson_subtype_t>(10), bytes, 1);
    bson_append_symbol(d, "sym", -1, "s\t", -1);
    bson_append_undefined(d, "undef", -1);
    bson_append_maxkey(d, "max", -1);
    bson_append_minkey(d, "min", -1);
    bson_append_dbpointer(d, "ptr", -1, "db.c", &oid);
    EXPECT_EQ(our_json(*doc),
              R"J({"nan":null,"inf":null,"i32":7,)J"
              R"J("regex":"Regex { pattern: \"a\\\"b\\\\\", options: \"i\" }",)J"
              R"J("code":"JavaScriptCode(\"f()\")",)J"
              R"J("scoped":"JavaScriptCodeWithScope { code: \"g(a)\", scope: Document({\"a\": Int32(5), )J"
              R"J(\"b\": Int64(6), \"s\": String(\"q\\\"\\n\"), \"d\": Array([Double(1.5), Document({\"x\": Null})])}) }",)J"
              R"J("ts":"Timestamp { time: 17, increment: 3 }",)J"
              R"J("bin":"Binary { subtype: Generic, bytes: [1, 2] }",)J"
              R"J("uuid":"Binary { subtype: Uuid, bytes: [1] }",)J"
              R"J("old":"Binary { subtype: BinaryOld, bytes: [1, 2] }",)J"
              R"J("user":"Binary { subtype: UserDefined(128), bytes: [] }",)J"
              R"J("reserved":"Binary { subtype: Reserved(10), bytes: [1] }",)J"
              R"J("sym":"Symbol(\"s\\t\")","undef":"Undefined","max":"MaxKey","min":"MinKey",)J"
              R"J("ptr":"DbPointer { namespace: \"db.c\", id: ObjectId(\"0123456789abcdef01234567\") }"})J");
}

TEST(MongoConvert, TypeNames) {
    const Bson doc = bson_from_json(R"({"a": 1.5, "b": "s", "c": [], "d": {}, "e": true, "f": null,
        "g": {"$numberInt": "1"}, "h": {"$numberLong": "1"}, "i": {"$oid": "0123456789abcdef01234567"},
        "j": {"$date": {"$numberLong": "0"}}, "k": {"$numberDecimal": "1"}, "l": {"$timestamp": {"t": 1, "i": 1}},
        "m": {"$minKey": 1}, "n": {"$regularExpression": {"pattern": "a", "options": ""}}})");
    std::string names;
    bson_iter_t it;
    bson_iter_init(&it, doc.get());
    while (bson_iter_next(&it)) names += std::string(bson_type_name(bson_iter_type(&it))) + " ";
    EXPECT_EQ(names, "Double String Array Document Boolean Null Int32 Int64 ObjectId DateTime Decimal128 "
                     "Unknown Unknown Unknown ");
}

namespace {

std::string columns_text(const std::vector<ColumnInfo>& columns) {
    std::string out;
    for (const ColumnInfo& c : columns)
        out += c.name + ":" + c.dataType + (c.isNullable ? "?" : "") + (c.isPrimaryKey ? "*" : "") + " ";
    return out;
}

struct Shaped {
    std::string columns;
    std::string rows;
};

Shaped shape(std::initializer_list<const char*> documents) {
    DocumentBatch batch;
    for (const char* text : documents) batch.push(*bson_from_json(text));
    const auto columns = columns_from_documents(batch);
    RowSet rows;
    RowWriter writer(columns);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        bson_t doc;
        batch.view(i, &doc);
        writer.append(rows, doc);
    }
    return {columns_text(columns), rows.text()};
}

}  // namespace

TEST(MongoConvert, ColumnsAndRowsOfABatch) {
    // A null is upgraded by the first later kind; later kinds change nothing.
    Shaped s = shape({R"({"a": null})", R"({"a": {"$numberInt": "3"}})", R"({"a": "x"})"});
    EXPECT_EQ(s.columns, "a:Int32? ");
    EXPECT_EQ(s.rows, R"([null],[3],["x"])");
    // Columns in first-seen order; absent fields are marked, null is null.
    s = shape({R"({"name": "n", "_id": 1})", R"({"_id": 2, "age": null, "when": {"$timestamp": {"t": 1, "i": 2}}})"});
    EXPECT_EQ(s.columns, "name:String? _id:Int32?* age:Null? when:Unknown? ");
    EXPECT_EQ(s.rows, R"(["n",1,{"$undefined":true},{"$undefined":true}],)"
                      R"([{"$undefined":true},2,null,"Timestamp { time: 1, increment: 2 }"])");
    // Fields in another order than the columns land in their own cells.
    s = shape({R"({"a": 1, "b": 2, "c": 3})", R"({"c": 30, "a": 10})"});
    EXPECT_EQ(s.rows, R"([1,2,3],[10,{"$undefined":true},30])");
    s = shape({});
    EXPECT_EQ(s.columns, "");
    EXPECT_EQ(s.rows, "");
}

namespace {

// A document whose one field holds documents and arrays in turn, `levels`
// deep, written as raw bytes (no builder recursion, no JSON on the way).
std::string nested_bson_bytes(int levels) {
    std::string bytes;
    const auto put_length = [&](std::uint32_t length) {
        for (int i = 0; i < 4; ++i) bytes += static_cast<char>((length >> (8 * i)) & 0xff);
    };
    for (int i = 0; i < levels; ++i) {
        put_length(static_cast<std::uint32_t>(5 + 8 * (levels - i)));
        bytes += i % 2 ? '\x04' : '\x03';
        bytes += std::string("0\0", 2);
    }
    put_length(5);
    bytes += '\0';
    bytes += std::string(static_cast<std::size_t>(levels), '\0');
    return bytes;
}

}  // namespace

TEST(MongoConvert, DeepDocumentsAreRefusedNotOverflowed) {
    const auto convert = [](int levels) {
        const std::string bytes = nested_bson_bytes(levels);
        bson_t doc;
        EXPECT_TRUE(bson_init_static(&doc, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        return our_json(doc);
    };
    EXPECT_EQ(convert(3), R"({"0":{"0":[{}]}})");
    EXPECT_NO_THROW(convert(512));
    for (int levels : {513, 40'000}) {
        try {
            convert(levels);
            ADD_FAILURE() << levels << " levels converted";
        } catch (const DbError& e) {
            EXPECT_EQ(e.display(), "Database error: The server sent a document nested more than 512 levels deep");
        }
    }
    // A refused walk leaves nothing counted against the next document.
    EXPECT_NO_THROW(convert(512));
}
