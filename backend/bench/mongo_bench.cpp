// Converts 1,000,000 documents of 8 mixed fields from BSON to the result's
// JSON text, as a page of documents is answered (columns, then rows written
// straight into the row text), and the same documents with libbson's own
// bson_as_relaxed_extended_json, in one run. Prints both and the ratio.
// Usage: mongo_bench [documents] (default 1000000).

#include <chrono>
#include <cstdio>
#include <string>

#include "db/mongo/mongo_convert.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// _id ObjectId, a name, an Int32, an Int64, a double, a boolean, a date and
// a small sub-document.
qdb::mongo::DocumentBatch make_documents(std::size_t count) {
    qdb::mongo::DocumentBatch batch;
    for (std::size_t i = 0; i < count; ++i) {
        bson_t doc;
        bson_init(&doc);
        bson_oid_t oid;
        bson_oid_init(&oid, nullptr);
        bson_append_oid(&doc, "_id", 3, &oid);
        const std::string name = "customer " + std::to_string(i);
        bson_append_utf8(&doc, "name", 4, name.data(), static_cast<int>(name.size()));
        bson_append_int32(&doc, "age", 3, static_cast<std::int32_t>(i % 90));
        bson_append_int64(&doc, "visits", 6, static_cast<std::int64_t>(i) * 7919);
        bson_append_double(&doc, "score", 5, static_cast<double>(i) * 0.25 + 0.1);
        bson_append_bool(&doc, "active", 6, i % 2 == 0);
        bson_append_date_time(&doc, "joined", 6, 1'700'000'000'000 + static_cast<std::int64_t>(i) * 1000);
        bson_t address;
        bson_append_document_begin(&doc, "address", 7, &address);
        bson_append_utf8(&address, "city", 4, "Lisbon", 6);
        bson_append_int32(&address, "zip", 3, 1000 + static_cast<std::int32_t>(i % 9000));
        bson_append_document_end(&doc, &address);
        batch.push(doc);
        bson_destroy(&doc);
    }
    return batch;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 1'000'000;
    const qdb::mongo::DocumentBatch documents = make_documents(count);

    auto start = Clock::now();
    const auto columns = qdb::mongo::columns_from_documents(documents);
    qdb::RowSet rows;
    qdb::mongo::RowWriter writer(columns);
    for (std::size_t i = 0; i < documents.size(); ++i) {
        bson_t doc;
        documents.view(i, &doc);
        writer.append(rows, doc);
    }
    const double ours = seconds_since(start);
    const std::size_t our_bytes = rows.text_size();

    start = Clock::now();
    std::size_t their_bytes = 0;
    for (std::size_t i = 0; i < documents.size(); ++i) {
        bson_t doc;
        documents.view(i, &doc);
        std::size_t length = 0;
        char* text = bson_as_relaxed_extended_json(&doc, &length);
        their_bytes += length;
        bson_free(text);
    }
    const double theirs = seconds_since(start);

    std::printf("%zu documents of 8 fields\n", count);
    std::printf("%-44s %8.3f s %12.0f docs/s %11zu bytes\n", "ours: columns + rows into the row text", ours,
                static_cast<double>(count) / ours, our_bytes);
    std::printf("%-44s %8.3f s %12.0f docs/s %11zu bytes\n", "libbson bson_as_relaxed_extended_json", theirs,
                static_cast<double>(count) / theirs, their_bytes);
    std::printf("ratio ours / libbson: %.2f\n", ours / theirs);
    return 0;
}
