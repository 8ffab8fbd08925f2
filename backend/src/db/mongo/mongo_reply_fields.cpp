// The fields of a reply that libmongoc 1.23 reads without asking their type
// or shape, and asserts on (ending the process) or misreads when a server
// sends another. Read off its source, every reader of a reply's fields
// (topology scanner and monitors, server descriptions, handshake and
// log-in, write results and their errors, cursors, sessions and
// $clusterTime, retries, error parsing); the fields it checks itself before
// use are not listed.
//
// field                          | reply                   | libmongoc assumes                  | where (libmongoc's function)
// -------------------------------|-------------------------|------------------------------------|------------------------------
// code (top level)               | any                     | a number not 0 cut to 32 bits      | _parse_error_reply, _mongoc_populate_query_error (BSON_ASSERT)
// writeConcernError.code         | any                     | the same                           | _parse_error_reply (BSON_ASSERT)
// writeConcernError              | any                     | a document                         | mongoc_error_has_label (BSON_ASSERT on bson_iter_recurse)
// errorLabels                    | any                     | an array                           | _mongoc_bson_array_copy_labels_to (BSON_ASSERT on bson_iter_recurse)
// writeErrors                    | insert, update, delete  | an array (else no error: done)     | _mongoc_write_result_merge
// writeErrors[i].errmsg          | insert, update, delete  | a string                           | _set_error_from_response (bson_string_append of NULL asserts)
// writeErrors[i]                 | insert, update, delete  | a document of a numeric code not 0 | _set_error_from_response (else the write fails with an
//                                |                         | and an errmsg                      | empty error text)
// code, errmsg, $err             | any but hello, of ok 0  | a number, or a string              | _parse_error_reply (else no error: done)
// writeConcernError.code, errmsg | insert, update, delete  | a number not 0, a string not empty | _set_error_from_response (else no error: done; check_write
//                                |                         |                                    | reads the reply's writeConcernErrors)
// writeConcernError.errmsg       | insert, update, delete  | a string                           | _set_error_from_response, by way of _mongoc_write_result_merge
// hosts, passives, arbiters [i]  | hello                   | strings                            | mongoc_server_description_has_rs_member (strcasecmp of NULL),
//                                |                         |                                    | _mongoc_topology_description_add_new_servers
// ...and each a host and port    | hello                   | one it can add as a server         | _mongoc_topology_description_add_new_servers, then
//                                |                         |                                    | mongoc_topology_description_server_by_id (NULL read)
// ...at most 50 of them          | hello                   | (a monitor thread and link each)   | _mongoc_topology_description_add_new_servers
// compression[i]                 | hello                   | strings                            | mongoc_server_description_compressor_id, before every
//                                |                         |                                    | command (mongoc_compressor_name_to_id: strcasecmp of NULL)
// speculativeAuthenticate        | hello of a user's link  | a document                         | _mongoc_topology_scanner_parse_speculative_authentication
//                                |                         |                                    | (BSON_ASSERT on bson_init_static)
// cursor.firstBatch, nextBatch   | find, getMore, ...      | an array of documents              | _mongoc_cursor_response_read (stops at the first other)
// cursor.ns                      | find, getMore, ...      | a string "db.collection"           | _mongoc_cursor_start_reading_response (bson_iter_utf8 unasked),
//                                |                         |                                    | _mongoc_cursor_prepare_getmore_command
// ...present when id is not 0    | listCollections         | (else the database's name stays)   | _mongoc_cursor_collection (BSON_ASSERT on its length)
// databases[i]                   | listDatabases           | documents                          | _pop_from_batch of mongoc-cursor-array.c (BSON_ASSERT)
// nonce (any case)               | getnonce (MONGODB-CR)   | a string                           | _mongoc_cluster_auth_node_cr (bson_iter_dup_utf8 unasked:
//                                |                         |                                    | it answers the challenge of a NULL nonce)
//
// Nested documents that do not end where they say are refused by the walk
// of every document (mongo_document_check.cpp), before these.
#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include <cstdint>
#include <cstring>
#include <strings.h>

#include "db/mongo/mongo_framing.hpp"
#include "db/mongo/mongo_private_symbols.hpp"

namespace qdb::mongo {

namespace {

bool answers_with_cursor(std::string_view command) {
    return command == "find" || command == "getMore" || command == "aggregate" || command == "listCollections" ||
           command == "listIndexes";
}

// {"cursor": {"id", "ns", ...}}: libmongoc copies "ns" as a string, and
// before a getMore takes the collection's name from after its first dot.
std::string cursor_fault(const bson_t& reply) {
    bson_iter_t iter, cursor;
    if (!bson_iter_init_find(&iter, &reply, "cursor") || !BSON_ITER_HOLDS_DOCUMENT(&iter) ||
        !bson_iter_recurse(&iter, &cursor))
        return {};
    std::int64_t id = 0;
    const char* ns = nullptr;
    std::uint32_t ns_len = 0;
    bool has_ns = false;
    while (bson_iter_next(&cursor)) {
        const char* key = bson_iter_key(&cursor);
        if (std::strcmp(key, "id") == 0) {
            id = bson_iter_as_int64(&cursor);
        } else if (std::strcmp(key, "firstBatch") == 0 || std::strcmp(key, "nextBatch") == 0) {
            // libmongoc ends a batch at its first entry that is not a document: the rest would go missing.
            bson_iter_t entry;
            if (!BSON_ITER_HOLDS_ARRAY(&cursor) || !bson_iter_recurse(&cursor, &entry))
                return std::string("a cursor whose ") + key + " is not an array";
            while (bson_iter_next(&entry))
                if (!BSON_ITER_HOLDS_DOCUMENT(&entry)) return std::string("a ") + key + " holding other than documents";
        } else if (std::strcmp(key, "ns") == 0) {
            if (!BSON_ITER_HOLDS_UTF8(&cursor)) return "a cursor whose ns is not a string";
            ns = bson_iter_utf8(&cursor, &ns_len);
            has_ns = true;
        }
    }
    // A cursor left open keeps the namespace it was made with when the reply
    // names none: a database's, for listCollections, whose getMore then
    // asserts that it names a collection.
    if (id != 0 && !has_ns) return "a cursor left open that names no ns";
    if (id != 0) {
        const std::string_view name(ns, ns_len);
        const auto dot = name.find('.');
        if (dot == std::string_view::npos || dot + 1 == name.size() || name.find('\0') != std::string_view::npos)
            return "a cursor whose ns names no collection";
    }
    return {};
}

// Each element of the array `name` must be a document: libmongoc reads them as such.
std::string documents_fault(const bson_t& reply, const char* name) {
    bson_iter_t iter, item;
    if (!bson_iter_init_find(&iter, &reply, name)) return {};
    if (!BSON_ITER_HOLDS_ARRAY(&iter) || !bson_iter_recurse(&iter, &item)) return {};
    while (bson_iter_next(&item))
        if (!BSON_ITER_HOLDS_DOCUMENT(&item)) return std::string("a ") + name + " array holding other than documents";
    return {};
}

// libmongoc reads an error's code as a number cut to 32 bits, as
// (uint32_t) bson_iter_as_int64, and asserts that it is not 0 (a double
// past the range of int64 converts to its lowest value, 0 when cut).
bool code_cuts_to_zero(const bson_iter_t& code) {
    if (BSON_ITER_HOLDS_DOUBLE(&code)) {
        const double value = bson_iter_double(&code);
        if (!(value > -9.2e18 && value < 9.2e18)) return true;
        return static_cast<std::uint32_t>(static_cast<std::int64_t>(value)) == 0;
    }
    if (BSON_ITER_HOLDS_INT32(&code) || BSON_ITER_HOLDS_INT64(&code))
        return static_cast<std::uint32_t>(bson_iter_as_int64(&code)) == 0;
    return false;
}

// Every field named "code" in `doc`.
std::string code_fault(const bson_t& doc, const char* where) {
    bson_iter_t iter;
    if (!bson_iter_init(&iter, &doc)) return {};
    while (bson_iter_next(&iter))
        if (std::strcmp(bson_iter_key(&iter), "code") == 0 && code_cuts_to_zero(iter))
            return std::string("an error code of 0") + where;
    return {};
}

// A hello's member lists: libmongoc adds each entry as a server, asserting
// that it is a string, and reads past a server it could not add (a name it
// cannot read as a host and port) when the seeds are not among the members.
// It opens a monitor thread and a connection to each: a replica set has at
// most 50 members.
constexpr std::uint32_t kMostMembers = 50;

std::string members_fault(const bson_t& reply) {
    bson_iter_t iter, member;
    if (!bson_iter_init(&iter, &reply)) return {};
    std::uint32_t members = 0;
    while (bson_iter_next(&iter)) {
        const char* key = bson_iter_key(&iter);
        if ((std::strcmp(key, "hosts") == 0 || std::strcmp(key, "passives") == 0 || std::strcmp(key, "arbiters") == 0) &&
            BSON_ITER_HOLDS_ARRAY(&iter) && bson_iter_recurse(&iter, &member))
            while (bson_iter_next(&member)) ++members;
    }
    if (members > kMostMembers)
        return "a hello naming " + std::to_string(members) + " replica-set members, more than the " +
               std::to_string(kMostMembers) + " a replica set can have";
    if (!bson_iter_init(&iter, &reply)) return {};
    while (bson_iter_next(&iter)) {
        const char* key = bson_iter_key(&iter);
        if (std::strcmp(key, "hosts") != 0 && std::strcmp(key, "passives") != 0 && std::strcmp(key, "arbiters") != 0)
            continue;
        if (!BSON_ITER_HOLDS_ARRAY(&iter) || !bson_iter_recurse(&iter, &member)) continue;
        while (bson_iter_next(&member)) {
            if (!BSON_ITER_HOLDS_UTF8(&member)) return std::string("a hello whose ") + key + " holds other than names";
            const auto parse = private_symbols().host_list_from_string_with_err;
            mongoc_host_list_t host;
            bson_error_t error;
            if (!parse) return std::string("a hello whose ") + key + " this libmongoc cannot read";
            if (!parse(&host, bson_iter_utf8(&member, nullptr), &error))
                return std::string("a hello whose ") + key + " holds a name that is no host and port";
        }
    }
    return {};
}

// Every element of the array `name` in a hello is a string.
std::string names_fault(const bson_t& reply, const char* name) {
    bson_iter_t iter, item;
    if (!bson_iter_init(&iter, &reply)) return {};
    while (bson_iter_next(&iter)) {
        if (std::strcmp(bson_iter_key(&iter), name) != 0 || !BSON_ITER_HOLDS_ARRAY(&iter) ||
            !bson_iter_recurse(&iter, &item))
            continue;
        while (bson_iter_next(&item))
            if (!BSON_ITER_HOLDS_UTF8(&item)) return std::string("a hello whose ") + name + " holds other than names";
    }
    return {};
}

// A hello's answer to a speculative log-in, which libmongoc takes for a
// document on a connection with credentials.
std::string speculative_fault(const bson_t& reply) {
    bson_iter_t iter;
    if (!bson_iter_init(&iter, &reply)) return {};
    while (bson_iter_next(&iter))
        if (std::strcmp(bson_iter_key(&iter), "speculativeAuthenticate") == 0 && !BSON_ITER_HOLDS_DOCUMENT(&iter))
            return "a hello whose speculativeAuthenticate is not a document";
    return {};
}

// Each "errmsg" of the document `doc`, which libmongoc appends to its error text.
bool texts_are_strings(const bson_iter_t& doc) {
    bson_iter_t field;
    if (!bson_iter_recurse(&doc, &field)) return true;
    while (bson_iter_next(&field))
        if (std::strcmp(bson_iter_key(&field), "errmsg") == 0 && !BSON_ITER_HOLDS_UTF8(&field)) return false;
    return true;
}

// libmongoc fails a write whose writeErrors holds any entry, and gives the
// error only when an entry is a document with a numeric code that is not 0
// cut to 32 bits, and an errmsg: else the write fails with no text.
bool write_error_is_whole(const bson_iter_t& entry) {
    bson_iter_t field;
    if (!BSON_ITER_HOLDS_DOCUMENT(&entry) || !bson_iter_recurse(&entry, &field)) return false;
    bool code = false, text = false;
    while (bson_iter_next(&field)) {
        const char* key = bson_iter_key(&field);
        if (std::strcmp(key, "code") == 0 && !code)
            code = BSON_ITER_HOLDS_NUMBER(&field) && static_cast<std::uint32_t>(bson_iter_as_int64(&field)) != 0;
        if (std::strcmp(key, "errmsg") == 0) text = BSON_ITER_HOLDS_UTF8(&field);
    }
    return code && text;
}

// A write's errors: libmongoc builds its error text from the errmsg of each
// document in writeErrors, and of the writeConcernError.
std::string write_errors_fault(const bson_t& reply) {
    bson_iter_t iter, entry;
    if (!bson_iter_init(&iter, &reply)) return {};
    while (bson_iter_next(&iter)) {
        const char* key = bson_iter_key(&iter);
        // libmongoc reads writeErrors of another kind as none: the write would be reported done.
        if (std::strcmp(key, "writeErrors") == 0 && !BSON_ITER_HOLDS_ARRAY(&iter)) return "writeErrors that are not an array";
        if (std::strcmp(key, "writeErrors") == 0 && bson_iter_recurse(&iter, &entry)) {
            while (bson_iter_next(&entry)) {
                if (BSON_ITER_HOLDS_DOCUMENT(&entry) && !texts_are_strings(entry))
                    return "a writeErrors entry whose errmsg is not a string";
                if (!write_error_is_whole(entry))
                    return "a writeErrors entry that is not a document of a numeric code and an errmsg";
            }
        } else if (std::strcmp(key, "writeConcernError") == 0 && BSON_ITER_HOLDS_DOCUMENT(&iter) &&
                   !texts_are_strings(iter)) {
            return "a writeConcernError whose errmsg is not a string";
        }
    }
    return {};
}

// libmongoc takes a reply whose ok is false for a success unless it finds
// a numeric code, or an errmsg or $err that is a string.
std::string failure_fault(const bson_t& reply) {
    bson_iter_t iter;
    if (!bson_iter_init_find(&iter, &reply, "ok") || bson_iter_as_bool(&iter)) return {};
    if (bson_iter_init_find(&iter, &reply, "code") && BSON_ITER_HOLDS_NUMBER(&iter)) return {};
    for (const char* text : {"errmsg", "$err"})
        if (bson_iter_init_find(&iter, &reply, text) && BSON_ITER_HOLDS_UTF8(&iter)) return {};
    return "a failure (ok 0) that gives neither a code nor an errmsg";
}

// The challenge of a MONGODB-CR log-in, which libmongoc finds by a name in any case.
std::string nonce_fault(const bson_t& reply) {
    bson_iter_t iter;
    if (!bson_iter_init(&iter, &reply)) return {};
    while (bson_iter_next(&iter))
        if (strcasecmp(bson_iter_key(&iter), "nonce") == 0 && !BSON_ITER_HOLDS_UTF8(&iter))
            return "a getnonce answer whose nonce is not a string";
    return {};
}

// libmongoc copies the labels of any reply that has them, asserting that
// they are an array, and reads a write concern error as a document.
std::string labels_fault(const bson_t& reply) {
    bson_iter_t iter;
    if (bson_iter_init_find(&iter, &reply, "errorLabels") && !BSON_ITER_HOLDS_ARRAY(&iter))
        return "errorLabels that are not an array";
    if (bson_iter_init_find(&iter, &reply, "writeConcernError")) {
        bson_t error;
        std::uint32_t len = 0;
        const std::uint8_t* data = nullptr;
        if (!BSON_ITER_HOLDS_DOCUMENT(&iter)) return "a writeConcernError that is not a document";
        bson_iter_document(&iter, &len, &data);
        if (bson_init_static(&error, data, len)) return code_fault(error, " in a writeConcernError");
    }
    return {};
}

}  // namespace

std::string reply_field_fault(std::string_view command, const std::uint8_t* data, std::size_t len) {
    bson_t reply;
    if (!bson_init_static(&reply, data, len)) return "a document that is not sound BSON";
    std::string fault = code_fault(reply, "");
    if (fault.empty()) fault = labels_fault(reply);
    if (command == "hello" || command == "isMaster" || command == "ismaster") {
        if (fault.empty()) fault = members_fault(reply);
        if (fault.empty()) fault = names_fault(reply, "compression");
        if (fault.empty()) fault = speculative_fault(reply);
    } else if (fault.empty()) {
        // Not of a hello: libmongoc fails a handshake of ok 0 itself, and
        // throw_client_error words one without a reason.
        fault = failure_fault(reply);
    }
    if (fault.empty() && (command == "insert" || command == "update" || command == "delete"))
        fault = write_errors_fault(reply);
    if (fault.empty() && command == "getnonce") fault = nonce_fault(reply);
    if (fault.empty() && answers_with_cursor(command)) fault = cursor_fault(reply);
    if (fault.empty() && command == "listDatabases") fault = documents_fault(reply, "databases");
    return fault;
}

}  // namespace qdb::mongo
