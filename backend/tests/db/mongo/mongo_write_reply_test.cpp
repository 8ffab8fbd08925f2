// A failure the server reports is a failure of the call, however the
// server shapes it: a write concern error without a numeric code or a text,
// {ok: 0} without a code or a text, a write error whose code is not an
// Int32. Where the server gives a text, the user reads it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "call_error.hpp"
#include "commands/driver_factory.hpp"
#include "mongo_wire.hpp"
#include "scripted_mongo.hpp"

using namespace qdb;
using namespace qdb::test;
using wire::bytes_of;

namespace write_reply {

ConnectionConfig write_profile(std::uint16_t port) {
    ConnectionConfig c;
    c.id = "mongo-write-reply";
    c.name = "mongo write reply";
    c.driver = DriverType::MongoDb;
    c.host = "127.0.0.1";
    c.port = port;
    c.database = "app";
    return c;
}

// Sound answers: a stored document {_id: 2}, one document written.
MongoAnswer sound(const MongoCommand& command) {
    if (command.name == "find") {
        std::vector<mongo::Bson> docs;
        docs.emplace_back(BCON_NEW("_id", BCON_INT32(2), "name", BCON_UTF8("stored")));
        return MongoAnswer::of(cursor_reply("app.c", "firstBatch", docs));
    }
    if (command.name == "listDatabases")
        return MongoAnswer::of(BCON_NEW("databases", "[", "{", "name", BCON_UTF8("app"), "}", "]", "ok", BCON_DOUBLE(1)));
    if (command.name == "insert" || command.name == "update" || command.name == "delete")
        return MongoAnswer::of(BCON_NEW("n", BCON_INT32(1), "nModified", BCON_INT32(1), "ok", BCON_DOUBLE(1)));
    return MongoAnswer::of(BCON_NEW("ok", BCON_DOUBLE(1)));
}

struct Call {
    const char* name;
    const char* command;  // what it sends that the case answers
    std::function<void(DatabaseDriver&)> run;
};

const Call kWrites[] = {
    {"insert_row", "insert", [](DatabaseDriver& d) { d.insert_row("app", "c", Json{{"a", 1}}); }},
    {"update_row", "update", [](DatabaseDriver& d) { d.update_row("app", "c", Json{{"_id", 2}}, Json{{"name", "x"}}); }},
    {"delete_row", "delete", [](DatabaseDriver& d) { d.delete_row("app", "c", Json{{"_id", 2}}); }},
    {"replace_document", "update",
     [](DatabaseDriver& d) { d.replace_document("app", "c", Json{{"_id", 2}}, Json{{"name", "x"}}); }},
    {"drop_column", "update", [](DatabaseDriver& d) { d.drop_column("app", "c", "name"); }},
    {"rename_column", "update", [](DatabaseDriver& d) { d.rename_column("app", "c", "name", "title"); }},
};

// A write's answer: one document written, and `error` as its writeConcernError.
std::string with_concern_error(bson_t* error) {
    bson_t* reply = BCON_NEW("n", BCON_INT32(1), "nModified", BCON_INT32(1), "ok", BCON_DOUBLE(1));
    bson_append_document(reply, "writeConcernError", -1, error);
    bson_destroy(error);
    return bytes_of(reply);
}

struct Shape {
    const char* name;
    std::function<std::string()> reply;
    const char* error;  // what the user reads, when the shape fixes it
};

const Shape kConcernErrors[] = {
    {"CodeOfAString",
     [] { return with_concern_error(BCON_NEW("code", BCON_UTF8("64"), "errmsg", BCON_UTF8("waiting for replication timed out"))); },
     "Database error: waiting for replication timed out"},
    {"CodeOfAnInt64",
     [] { return with_concern_error(BCON_NEW("code", BCON_INT64(64), "errmsg", BCON_UTF8("waiting for replication timed out"))); },
     "Database error: waiting for replication timed out"},
    {"NoErrmsg", [] { return with_concern_error(BCON_NEW("code", BCON_INT32(64))); },
     "Database error: The server reported a write concern error without a message"},
    {"EmptyErrmsg", [] { return with_concern_error(BCON_NEW("code", BCON_INT32(64), "errmsg", BCON_UTF8(""))); },
     "Database error: The server reported a write concern error without a message"},
    {"Empty", [] { return with_concern_error(bson_new()); },
     "Database error: The server reported a write concern error without a message"},
};

const std::string kDuplicate = "E11000 duplicate key error collection: app.c index: _id_ dup key: { _id: 2 }";

// A write's answer: nothing written, for a duplicate key whose code `code_holder` holds.
std::string with_write_error(bson_t* code_holder) {
    bson_t* entry = BCON_NEW("index", BCON_INT32(0));
    bson_concat(entry, code_holder);
    bson_destroy(code_holder);
    BCON_APPEND(entry, "errmsg", BCON_UTF8(kDuplicate.c_str()));
    bson_t* reply = BCON_NEW("n", BCON_INT32(0), "ok", BCON_DOUBLE(1));
    bson_t errors;
    bson_append_array_begin(reply, "writeErrors", -1, &errors);
    bson_append_document(&errors, "0", -1, entry);
    bson_append_array_end(reply, &errors);
    bson_destroy(entry);
    return bytes_of(reply);
}

const Shape kWriteErrors[] = {
    {"CodeOfAnInt64", [] { return with_write_error(BCON_NEW("code", BCON_INT64(11000))); }, ""},
    {"CodeOfADouble", [] { return with_write_error(BCON_NEW("code", BCON_DOUBLE(11000))); }, ""},
    {"CodeOfAnInt32", [] { return with_write_error(BCON_NEW("code", BCON_INT32(11000))); }, ""},
};

// `call` against a server that answers its command with `reply`: what the user reads.
std::string answered(const Call& call, const std::function<std::string()>& reply) {
    ScriptedMongo server([&](const MongoCommand& command) {
        if (command.name != call.command) return sound(command);
        MongoAnswer answer;
        answer.answers = true;
        answer.body = reply();
        return answer;
    });
    DriverPtr driver = create_driver(write_profile(server.port()));
    return error_of([&] { call.run(*driver); });
}

}  // namespace write_reply

using namespace write_reply;

TEST(MongoWriteReply, AWriteConcernErrorOfAnyShapeFailsTheWrite) {
    for (const Call& call : kWrites)
        for (const Shape& shape : kConcernErrors) EXPECT_EQ(answered(call, shape.reply), shape.error) << call.name << ", " << shape.name;
}

TEST(MongoWriteReply, AWriteErrorOfANumericCodeShowsTheServersText) {
    for (const Call& call : kWrites)
        for (const Shape& shape : kWriteErrors)
            EXPECT_EQ(answered(call, shape.reply), "Database error: " + kDuplicate) << call.name << ", " << shape.name;
}

// {ok: 0} alone, or with a code or text of a kind libmongoc does not read:
// libmongoc finds no error in it.
TEST(MongoWriteReply, AFailureWithoutCodeOrTextFailsItsCall) {
    const Call calls[] = {
        {"insert_row", "insert", kWrites[0].run},
        {"ping", "ping", [](DatabaseDriver& d) { d.ping(); }},
        {"list_databases", "listDatabases", [](DatabaseDriver& d) { d.list_databases(); }},
    };
    const std::function<std::string()> replies[] = {
        [] { return bytes_of(BCON_NEW("ok", BCON_DOUBLE(0))); },
        [] { return bytes_of(BCON_NEW("ok", BCON_INT32(0), "code", BCON_UTF8("11000"), "errmsg", BCON_INT32(5))); },
        [] { return bytes_of(BCON_NEW("ok", BCON_BOOL(false), "codeName", BCON_UTF8("Unauthorized"))); },
    };
    for (const Call& call : calls)
        for (std::size_t i = 0; i < std::size(replies); ++i)
            EXPECT_EQ(answered(call, replies[i]),
                      "Database error: Malformed reply from the server: a failure (ok 0) that gives neither a code "
                      "nor an errmsg")
                << call.name << ", reply " << i;
    // An errmsg that says nothing is still a failure, in words of its own.
    const std::pair<std::function<std::string()>, const char*> empty[] = {
        {[] { return bytes_of(BCON_NEW("ok", BCON_DOUBLE(0), "errmsg", BCON_UTF8(""))); },
         "Database error: The server reported a failure without a message"},
        {[] { return bytes_of(BCON_NEW("ok", BCON_DOUBLE(0), "code", BCON_INT32(13), "errmsg", BCON_UTF8(""))); },
         "Database error: The server reported a failure without a message"},
    };
    for (const Call& call : calls)
        for (const auto& [reply, text] : empty) EXPECT_EQ(answered(call, reply), text) << call.name << ", " << text;
}
