// JSON commands from the query editor, and pages of documents for the grid.
#include <limits>

#include "db/mongo/mongo_filter.hpp"
#include "db/mongo/mongo_session.hpp"

namespace qdb {

using namespace mongo;

namespace {

constexpr const char* kNotJson = R"(MongoDB queries must be JSON. Use {"find": "collection", "filter": {...}} format)";
constexpr const char* kUnsupported =
    R"(Unsupported operation. Use {"find": "..."}, {"insert": "..."}, {"update": "..."} or {"delete": "..."})";
constexpr std::int64_t kDefaultFindLimit = 100;
constexpr const char* kCommandNames[] = {"insert", "update", "delete"};

std::int64_t find_limit(const Json& request) {
    const auto limit = request.find("limit");
    if (limit == request.end()) return kDefaultFindLimit;
    if (limit->is_number_integer() && !limit->is_number_unsigned()) return limit->get<std::int64_t>();
    if (limit->is_number_unsigned() &&
        limit->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(limit->get<std::uint64_t>());
    return kDefaultFindLimit;
}

const std::string* string_member(const Json& object, const char* name) {
    const auto member = object.find(name);
    return member != object.end() && member->is_string() ? &member->get_ref<const std::string&>() : nullptr;
}

}  // namespace

QueryResult MongoDriver::execute_query(std::string_view query, std::optional<std::string_view> database) {
    const auto started = Clock::now();
    const Json request = Json::parse(query, nullptr, false);
    if (request.is_discarded()) throw DbError::invalid_input(kNotJson);
    if (!request.is_object()) throw DbError::invalid_input("Query must be a JSON object");

    std::string db_name;
    if (database)
        db_name = *database;
    else if (const std::string* db = string_member(request, "db"))
        db_name = *db;
    else if (m_default_database)
        db_name = *m_default_database;
    else
        throw DbError::invalid_input("No database specified");

    if (const std::string* collection_name = string_member(request, "find")) {
        Bson filter = new_bson();
        if (const auto member = request.find("filter"); member != request.end())
            if (auto doc = json_to_bson_document(*member)) filter = std::move(*doc);
        Bson opts = new_bson();
        const std::int64_t limit = find_limit(request);
        if (limit < 0) {
            // A negative limit asks for one batch of that many, as drivers
            // spell it for the find command (which refuses negative limits).
            constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
            bson_append_int64(opts.get(), "limit", -1, limit == kMin ? -(kMin + 1) : -limit);
            bson_append_bool(opts.get(), "singleBatch", -1, true);
        } else {
            bson_append_int64(opts.get(), "limit", -1, limit);
        }
        const Lease lease(m_pool.get(), Lease::Waits::Unbounded);
        const Collection collection = lease.collection(db_name, *collection_name);
        DocumentBatch documents = find_documents(collection.get(), *filter, *opts);
        return documents_result(std::move(documents), whole_ms(Clock::now() - started));
    }

    for (const char* name : kCommandNames) {
        const std::string* collection_name = string_member(request, name);
        if (!collection_name) continue;
        // A server refuses members a command does not know, so "db", which
        // only chose the database here, is not sent.
        Bson command = new_bson();
        append_json_as_bson(command.get(), name, *collection_name);
        for (const auto& [key, value] : request.items())
            if (key != name && key != "db") append_json_as_bson(command.get(), key, value);
        const Lease lease(m_pool.get(), Lease::Waits::Unbounded);
        const Database db = lease.database(db_name);
        Reply reply;
        bson_error_t error;
        check(mongoc_database_command_with_opts(db.get(), command.get(), nullptr, nullptr, reply.get(), &error),
              error);
        const std::uint64_t elapsed = whole_ms(Clock::now() - started);

        QueryResult result;
        auto count = reply_count(*reply, "nModified");
        if (!count) count = reply_count(*reply, "n");
        result.affectedRows = count && *count > 0 ? static_cast<std::uint64_t>(*count) : 0;
        result.columns.push_back({"result", "Document", false, false});
        result.rows.begin_row();
        append_bson_document_json(result.rows.begin_value(), *reply);
        result.rows.end_row();
        result.executionTimeMs = elapsed;
        return result;
    }
    throw DbError::invalid_input(kUnsupported);
}

QueryResult MongoDriver::get_rows(std::string_view database, std::string_view table, std::uint32_t limit,
                                  std::uint32_t offset, const std::vector<FilterCondition>& filters) {
    const auto started = Clock::now();
    const Bson filter = rows_filter(filters);
    // Pages in the order of "_id": natural order moves as the collection changes.
    Bson opts = new_bson();
    bson_t sort;
    bson_append_document_begin(opts.get(), "sort", -1, &sort);
    bson_append_int32(&sort, "_id", -1, 1);
    bson_append_document_end(opts.get(), &sort);
    bson_append_int64(opts.get(), "limit", -1, limit);
    bson_append_int64(opts.get(), "skip", -1, offset);
    const Lease lease(m_pool.get());
    const Collection collection = lease.collection(database, table);
    const bool first_page = offset == 0 && filters.empty();
    DocumentBatch documents = find_documents(collection.get(), *filter, *opts, m_page_value_limit, first_page);
    return documents_result(std::move(documents), whole_ms(Clock::now() - started), m_page_value_limit, first_page);
}

}  // namespace qdb
