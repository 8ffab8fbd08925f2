// Databases, collections and the fields of a sample of documents.
#include <algorithm>
#include <unordered_map>

#include "db/mongo/mongo_session.hpp"

namespace qdb {

using namespace mongo;

namespace {

constexpr std::int64_t kSampleSize = 50;

struct StrvDeleter {
    void operator()(char** names) const noexcept { bson_strfreev(names); }
};
using Names = std::unique_ptr<char*, StrvDeleter>;

std::vector<std::string> names_of(const Names& names) {
    std::vector<std::string> out;
    for (char** name = names.get(); *name; ++name) out.emplace_back(*name);
    return out;
}

}  // namespace

std::vector<std::string> MongoDriver::list_databases() {
    const Lease lease(m_pool.get(), Lease::Waits::Whole);
    bson_error_t error;
    const Names names(mongoc_client_get_database_names_with_opts(lease.client(), nullptr, &error));
    if (!names) throw_client_error(error);
    return names_of(names);
}

// The names as libmongoc's own list of them reads them, but to the cursor's
// end: its list stops, with no error, at a getMore whose batch is empty.
std::vector<TableInfo> MongoDriver::list_tables(std::string_view database) {
    const Lease lease(m_pool.get(), Lease::Waits::Whole);
    const Database db = lease.database(database);
    Bson opts = new_bson();
    bson_append_bool(opts.get(), "nameOnly", -1, true);
    const Cursor cursor(mongoc_database_find_collections_with_opts(db.get(), opts.get()));
    std::vector<TableInfo> tables;
    read_to_end(cursor.get(), [&](const bson_t& doc) {
        bson_iter_t name;
        if (bson_iter_init_find(&name, &doc, "name") && BSON_ITER_HOLDS_UTF8(&name))
            tables.push_back({bson_iter_utf8(&name, nullptr), "collection", std::nullopt});
    });
    return tables;
}

// The first value met of each top-level field names its type, null too;
// "_id" first, then the names in byte order.
std::vector<ColumnInfo> MongoDriver::list_columns(std::string_view database, std::string_view table) {
    Bson opts = new_bson();
    bson_append_int64(opts.get(), "limit", -1, kSampleSize);
    const Lease lease(m_pool.get(), Lease::Waits::Whole);
    const Collection collection = lease.collection(database, table);
    // The sample is looked at as it comes, not kept: its documents may be large.
    std::unordered_map<std::string, const char*> types;
    for_each_document(collection.get(), *new_bson(), *opts, [&](const bson_t& doc) {
        bson_iter_t field;
        if (!bson_iter_init(&field, &doc)) return;
        while (bson_iter_next(&field))
            types.try_emplace(std::string(bson_iter_key(&field), bson_iter_key_len(&field)),
                              bson_type_name(bson_iter_type(&field)));
    });
    std::vector<ColumnInfo> columns;
    columns.reserve(types.size());
    for (const auto& [name, type] : types) columns.push_back({name, type, true, name == "_id"});
    std::sort(columns.begin(), columns.end(), [](const ColumnInfo& a, const ColumnInfo& b) {
        if (a.isPrimaryKey != b.isPrimaryKey) return a.isPrimaryKey;
        return a.name < b.name;
    });
    return columns;
}

std::vector<ForeignKeyInfo> MongoDriver::list_foreign_keys(std::string_view) { return {}; }

std::string MongoDriver::get_table_ddl(std::string_view, std::string_view) {
    throw DbError::invalid_input("DDL is not supported for MongoDB");
}

}  // namespace qdb
