// Reading items: table pages through Scan with the filters applied here,
// and PartiQL statements of the console.
#include "db/dynamodb/dynamodb.hpp"
#include "db/dynamodb/dynamodb_client.hpp"
#include "db/dynamodb/dynamodb_convert.hpp"
#include "db/dynamodb/dynamodb_session.hpp"

namespace qdb {

using namespace dynamodb;

namespace {

Json take_member(Json& answer, const char* name) {
    const auto found = answer.find(name);
    return found == answer.end() ? Json() : std::move(*found);
}

// Pages are of a fixed size: a narrower filter is what the user can change,
// or a read of less in a query tab. A first page read without filters fails
// in a tab that holds no result and so shows no filter bar: its text offers
// only the query tab.
std::string page_too_large(bool first_page) {
    return std::string("The page holds more than 256 MiB of values as the answer writes them (JSON text, every row "
                       "a cell for each attribute of the page); ") +
           (first_page ? "read fewer values from a query tab" : "narrow the filter, or read fewer values from a query tab");
}
constexpr const char* kAnswerTooLarge =
    "The answer holds more than 256 MiB of values as it is written (JSON text, every row a cell for each "
    "attribute of the answer); select fewer attributes or items";

// The rows of `items` under the sorted `names`, refused with `too_large`
// once they pass kMaxPageBytes: first by the least they could take (a cell
// of one byte and its comma, a column record of 64 bytes and its name), so
// that sparse items of many names are never written out, then as written.
void add_item_rows(QueryResult& result, const std::vector<Json>& items, const ColumnNames& names,
                   const std::string& too_large) {
    std::size_t columns_text = 0;
    for (const ColumnInfo& column : result.columns) columns_text += 64 + column.name.size();
    const double least = static_cast<double>(items.size()) * static_cast<double>(names.size()) * 2.0 +
                         static_cast<double>(columns_text);
    if (least > static_cast<double>(kMaxPageBytes)) throw DbError::database(too_large);
    for (const Json& item : items) {
        append_item_row(result.rows, item, names);
        if (result.rows.text_size() + columns_text > kMaxPageBytes) throw DbError::database(too_large);
    }
}

}  // namespace

// DynamoDB has no offsets: pages are read from the start of the table until
// `offset` kept items have been passed and `limit` more kept, the table ends
// or a read bound is reached (an unfiltered read asks for exactly the items
// it still needs, so only a server that answers short pages meets them).
QueryResult DynamoDbDriver::get_rows(std::string_view, std::string_view table, std::uint32_t limit,
                                     std::uint32_t offset, const std::vector<FilterCondition>& filters) {
    const auto start = Clock::now();
    const std::uint64_t wanted = std::uint64_t{offset} + limit;
    const bool filtered = !filters.empty();
    std::vector<Json> page;
    ColumnNames names;
    std::uint64_t kept = 0;
    std::uint64_t read = 0;
    std::uint64_t pages = 0;
    Json start_key;
    KeyTypeMap keys;  // from a page's LastEvaluatedKey, which names exactly the table's key
    do {
        Json request{{"TableName", table}};
        if (!filtered) request["Limit"] = wanted - kept;
        if (!start_key.is_null()) request["ExclusiveStartKey"] = std::move(start_key);
        Json answer = check("", [&] { return m_client->call("Scan", request); });
        Json items = take_member(answer, "Items");
        start_key = take_member(answer, "LastEvaluatedKey");
        if (start_key.is_object() && keys.empty())
            for (const auto& [name, value] : start_key.items()) keys[name] = "KEY";
        if (items.is_array()) {
            for (Json& item : items) {
                ++read;
                if (!item.is_object() || !item_matches_filters(filters, item)) continue;
                names.add_names(item);
                if (kept >= offset && kept < wanted) page.push_back(std::move(item));
                ++kept;
            }
        }
    } while (!start_key.is_null() && kept < wanted && read < kReadBound + wanted && ++pages < kPageBound);
    const auto elapsed = Clock::now() - start;

    // A read that ended within its first page saw no key: the description names it.
    if (keys.empty()) {
        try {
            const Json description = describe_table(*m_client, table);
            if (const auto schema = description.find("KeySchema"); schema != description.end())
                keys = key_type_map(*schema);
        } catch (const DbError&) {
            // Without the description the columns are simply not keys.
        }
    }
    QueryResult result;
    result.columns = scan_column_infos(names.sort(), keys);
    add_item_rows(result, page, names, page_too_large(offset == 0 && !filtered));
    result.executionTimeMs = whole_ms(elapsed);
    return result;
}

// The statement is sent as typed; every page of its answer is read, up to
// the read bounds.
QueryResult DynamoDbDriver::execute_query(std::string_view query, std::optional<std::string_view>) {
    const auto start = Clock::now();
    std::vector<Json> items;
    Json next_token;
    std::uint64_t pages = 0;
    do {
        Json request{{"Statement", query}};
        if (!next_token.is_null()) request["NextToken"] = std::move(next_token);
        Json answer = check("PartiQL error: ", [&] { return m_client->call("ExecuteStatement", request); });
        Json page = take_member(answer, "Items");
        next_token = take_member(answer, "NextToken");
        if (page.is_array())
            for (Json& item : page)
                if (item.is_object()) items.push_back(std::move(item));
    } while (next_token.is_string() && items.size() < kReadBound && ++pages < kPageBound);
    const auto elapsed = Clock::now() - start;

    ColumnNames names;
    for (const Json& item : items) names.add_names(item);
    QueryResult result;
    result.columns = statement_column_infos(names.sort());
    add_item_rows(result, items, names, kAnswerTooLarge);
    result.executionTimeMs = whole_ms(elapsed);
    return result;
}

}  // namespace qdb
