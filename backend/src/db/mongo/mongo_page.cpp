// Documents read from a cursor and the rows made of them, within the page
// limit: a page of large documents fails before it fills the memory. What a
// page holds is the documents not yet written as rows and the rows' text.
#include <atomic>

#include "db/mongo/mongo_session.hpp"

namespace qdb {

namespace {
std::atomic<std::size_t> g_page_value_limit{256 * 1024 * 1024};

std::string amount_text(std::size_t bytes) {
    constexpr std::size_t kMiB = 1024 * 1024;
    if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " bytes";
}

[[noreturn]] void throw_past_limit(std::size_t limit, bool first_page) {
    // Pages are always 100 documents: a narrower filter is what the user can
    // change, or a read of less in a query tab. A first page read without
    // filters fails in a tab that holds no result and so shows no filter bar:
    // its text offers only the query tab.
    throw DbError::database("The page holds more than " + amount_text(limit) +
                            " of values, the documents read and their JSON text counted together; " +
                            (first_page ? "read fewer values from a query tab"
                                        : "narrow the filter, or read fewer values from a query tab"));
}
}  // namespace

std::size_t mongo_page_value_limit() { return g_page_value_limit.load(); }
void set_mongo_page_value_limit(std::size_t bytes) { g_page_value_limit.store(bytes); }

namespace mongo {

DocumentBatch find_documents(mongoc_collection_t* collection, const bson_t& filter, const bson_t& opts,
                             std::optional<std::size_t> limit, bool first_page) {
    DocumentBatch documents;
    for_each_document(collection, filter, opts, [&](const bson_t& doc) {
        documents.push(doc);
        if (limit && documents.bytes() > *limit) throw_past_limit(*limit, first_page);
    });
    return documents;
}

QueryResult documents_result(DocumentBatch documents, std::uint64_t elapsed_ms, std::optional<std::size_t> limit,
                             bool first_page) {
    QueryResult result;
    result.columns = columns_from_documents(documents);
    RowWriter writer(result.columns);
    for (std::size_t i = 0; i < documents.size(); ++i) {
        bson_t doc;
        documents.view(i, &doc);
        writer.append(result.rows, doc);
        documents.release_before(i + 1);
        if (limit && documents.bytes() + result.rows.text_size() > *limit) throw_past_limit(*limit, first_page);
    }
    result.executionTimeMs = elapsed_ms;
    return result;
}

}  // namespace mongo

}  // namespace qdb
