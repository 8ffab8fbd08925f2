// Single-document writes for the grid and the document view, and the
// field operations of the structure tools.
#include "db/mongo/mongo_filter.hpp"
#include "db/mongo/mongo_session.hpp"

namespace qdb {

using namespace mongo;

namespace {

constexpr const char* kUpdateMatchedNothing =
    "No document matched the supplied _id (it may have been deleted or the type does not match)";
constexpr const char* kDeleteMatchedNothing = "No document matched the supplied _id (it may have already been deleted)";
constexpr const char* kReplaceMatchedNothing = "No document matched the supplied _id";

// The document that `filter` addresses, as stored; none when there is none.
std::optional<DocumentBatch> stored_document(mongoc_collection_t* collection, const bson_t& filter) {
    Bson opts = new_bson();
    bson_append_int64(opts.get(), "limit", -1, 1);
    DocumentBatch found = find_documents(collection, filter, *opts);
    if (found.empty()) return std::nullopt;
    return found;
}

std::int64_t count_in(const bson_t& reply, const char* name) { return reply_count(reply, name).value_or(0); }

}  // namespace

void MongoDriver::insert_row(std::string_view database, std::string_view table, Json data) {
    const auto doc = json_to_bson_document(data);
    if (!doc) throw DbError::invalid_input("Expected JSON object");
    const Lease lease(m_pool.get());
    const Collection collection = lease.collection(database, table);
    Reply reply;
    bson_error_t error;
    check_write(mongoc_collection_insert_one(collection.get(), doc->get(), nullptr, reply.get(), &error), error, *reply);
}

// The edited fields are compared with the stored document first: a field
// the user left as it was shown keeps its stored value and kind.
void MongoDriver::update_row(std::string_view database, std::string_view table, Json primary_key, Json data) {
    const Bson filter = primary_key_filter(primary_key);
    if (!json_to_bson_document(data)) throw DbError::invalid_input("Expected JSON object for update");
    const Lease lease(m_pool.get());
    const Collection collection = lease.collection(database, table);
    const auto stored = stored_document(collection.get(), *filter);
    if (!stored) throw DbError::database(kUpdateMatchedNothing);
    bson_t stored_doc;
    stored->view(0, &stored_doc);
    const Bson fields = json_object_keeping_stored(data, stored_doc, true);
    Bson update = new_bson();
    bson_append_document(update.get(), "$set", -1, fields.get());
    Reply reply;
    bson_error_t error;
    check_write(mongoc_collection_update_one(collection.get(), filter.get(), update.get(), nullptr, reply.get(), &error),
                error, *reply);
    if (count_in(*reply, "matchedCount") == 0) throw DbError::database(kUpdateMatchedNothing);
}

void MongoDriver::delete_row(std::string_view database, std::string_view table, Json primary_key) {
    const Bson filter = primary_key_filter(primary_key);
    const Lease lease(m_pool.get());
    const Collection collection = lease.collection(database, table);
    Reply reply;
    bson_error_t error;
    check_write(mongoc_collection_delete_one(collection.get(), filter.get(), nullptr, reply.get(), &error), error, *reply);
    if (count_in(*reply, "deletedCount") == 0) throw DbError::database(kDeleteMatchedNothing);
}

// The document view sends the whole document; what it could only show in a
// form that does not convert back is kept as stored unless it was changed.
void MongoDriver::replace_document(std::string_view database, std::string_view collection_name, Json id,
                                   Json replacement) {
    const Bson filter = primary_key_filter(id);
    if (!json_to_bson_document(replacement)) throw DbError::invalid_input("replacement must be a JSON object");
    const Lease lease(m_pool.get());
    const Collection collection = lease.collection(database, collection_name);
    const auto stored = stored_document(collection.get(), *filter);
    if (!stored) throw DbError::database(kReplaceMatchedNothing);
    bson_t stored_doc;
    stored->view(0, &stored_doc);
    const Bson doc = json_object_keeping_stored(replacement, stored_doc, true);
    Reply reply;
    bson_error_t error;
    check_write(mongoc_collection_replace_one(collection.get(), filter.get(), doc.get(), nullptr, reply.get(), &error),
                error, *reply);
    if (count_in(*reply, "matchedCount") == 0) throw DbError::database(kReplaceMatchedNothing);
}

// A field exists as soon as a document holds it: nothing to do.
void MongoDriver::add_column(std::string_view, std::string_view, std::string_view, std::string_view, bool,
                             std::optional<std::string_view>) {}

// Dropping and renaming a field are the user's own changes to every document
// of the collection; the server carries on whether or not anyone waits, so
// they wait for its answer as long as a statement does.
void MongoDriver::drop_column(std::string_view database, std::string_view table, std::string_view column_name) {
    Bson update = new_bson();
    bson_t unset;
    bson_append_document_begin(update.get(), "$unset", -1, &unset);
    append_json_as_bson(&unset, column_name, "");
    bson_append_document_end(update.get(), &unset);
    const Lease lease(m_pool.get(), Lease::Waits::Unbounded);
    const Collection collection = lease.collection(database, table);
    Reply reply;
    bson_error_t error;
    check_write(
        mongoc_collection_update_many(collection.get(), new_bson().get(), update.get(), nullptr, reply.get(), &error),
        error, *reply);
}

void MongoDriver::rename_column(std::string_view database, std::string_view table, std::string_view old_name,
                                std::string_view new_name) {
    Bson update = new_bson();
    bson_t rename;
    bson_append_document_begin(update.get(), "$rename", -1, &rename);
    append_json_as_bson(&rename, old_name, std::string(new_name));
    bson_append_document_end(update.get(), &rename);
    const Lease lease(m_pool.get(), Lease::Waits::Unbounded);
    const Collection collection = lease.collection(database, table);
    Reply reply;
    bson_error_t error;
    check_write(
        mongoc_collection_update_many(collection.get(), new_bson().get(), update.get(), nullptr, reply.get(), &error),
        error, *reply);
}

void MongoDriver::modify_column(std::string_view, std::string_view, std::string_view, std::string_view, bool,
                                std::optional<std::string_view>) {
    throw DbError::invalid_input("MongoDB does not support column type modifications");
}

}  // namespace qdb
