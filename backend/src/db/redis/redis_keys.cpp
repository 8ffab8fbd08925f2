// Key paging: the keys of one type, sorted, a page of them with values and
// time to live.
#include <algorithm>

#include "db/redis/redis_json.hpp"
#include "db/redis/redis_session.hpp"
#include "db/redis/redis_url.hpp"
#include "db/row_set.hpp"

namespace qdb {

using namespace redis;

namespace {

// Pages are cut from the sorted set of all keys of the type, so that
// consecutive pages neither repeat nor skip one; past this many keys the
// set is cut short.
constexpr std::size_t kMaxPagedKeys = 100'000;
constexpr std::string_view kScanCount = "200";
// SCAN calls of one key page: about a million keys of the database looked
// at, of every type; a server whose cursor never comes back to 0 ends here.
constexpr int kMaxScanPages = 5'000;
constexpr const char* kPastTheCap =
    "Only the first 100,000 keys are paged; narrow the key filter to see the others";

using Kind = RedisReply::Kind;

bool is_glob_special(char c) { return c == '*' || c == '?' || c == '[' || c == ']' || c == '\\'; }

// The SCAN pattern of the first filter on "key": "eq" matches that one key,
// "like" turns % and _ into * and ?; everything else of the value is literal.
std::string key_pattern(const std::vector<FilterCondition>& filters) {
    const auto filter = std::find_if(filters.begin(), filters.end(),
                                     [](const FilterCondition& f) { return f.column == "key"; });
    if (filter == filters.end() || !filter->value || (filter->op != "like" && filter->op != "eq")) return "*";
    const bool like = filter->op == "like";
    std::string pattern;
    for (char c : *filter->value) {
        if (like && c == '%') {
            pattern += '*';
        } else if (like && c == '_') {
            pattern += '?';
        } else {
            if (is_glob_special(c)) pattern += '\\';
            pattern += c;
        }
    }
    return pattern;
}

// A reply read as a list of texts; none when it is not one.
std::optional<std::vector<std::string>> reply_texts(const RedisReply& reply) {
    if (!reply.is(Kind::Array) && !reply.is(Kind::Set) && !reply.is(Kind::Map)) return std::nullopt;
    std::vector<std::string> texts;
    texts.reserve(reply.elements().size());
    for (const RedisReply& element : reply.elements()) {
        if (element.is_text())
            texts.push_back(redis_lossy_text(element.text()));
        else if (element.is(Kind::Integer))
            texts.push_back(std::to_string(element.integer()));
        else
            return std::nullopt;
    }
    return texts;
}

std::string json_array_text(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (const std::string& text : texts) {
        if (out.size() > 1) out += ',';
        append_json_string(out, text);
    }
    return out + "]";
}

// The value cell of one key as its type shows it; a failed read shows the
// type's empty value.
void add_value_cell(RowSet& rows, std::string_view table, const RedisReply& value) {
    if (table == "string") return value.is_text() ? rows.add_string(value.text()) : rows.add_null();
    std::optional<std::vector<std::string>> texts = reply_texts(value);
    if (table == "hash") {
        rows.add_string(texts ? dump_json(redis_pairs_to_json(*texts)) : "{}");
    } else if (table == "list") {
        rows.add_string(texts ? json_array_text(*texts) : "[]");
    } else if (table == "set") {
        if (texts) std::sort(texts->begin(), texts->end());
        rows.add_string(texts ? json_array_text(*texts) : "[]");
    } else if (table == "zset") {
        rows.add_string(texts ? redis_zset_entries_text(*texts) : "[]");
    } else {
        rows.add_null();
    }
}

}  // namespace

QueryResult RedisDriver::get_rows(std::string_view database, std::string_view table, std::uint32_t limit,
                                  std::uint32_t offset, const std::vector<FilterCondition>& filters) {
    const std::uint8_t db = parse_db_index(database, 0);
    RedisConnection connection = connect_redis(db);
    const auto start = Clock::now();
    const std::string pattern = key_pattern(filters);

    // The name as shown (invalid UTF-8 replaced), and as stored, for the reads.
    struct Key {
        std::string shown, raw;
        auto operator<=>(const Key&) const = default;
    };
    std::vector<Key> keys;
    std::uint64_t cursor = 0;
    check("", [&] {
        int pages = 0;
        do {
            const Args scan{"SCAN", std::to_string(cursor), "MATCH", pattern,
                            "COUNT", std::string(kScanCount), "TYPE", std::string(table)};
            const RedisReply reply = check_reply(connection.command(scan));
            if (!reply.is(Kind::Array) || reply.elements().size() < 2) break;
            cursor = scan_cursor(reply.elements()[0]);
            if (reply.elements()[1].is(Kind::Array))
                for (const RedisReply& key : reply.elements()[1].elements())
                    if (key.is(Kind::BulkString)) keys.push_back({redis_lossy_text(key.text()), std::string(key.text())});
        } while (cursor != 0 && keys.size() < kMaxPagedKeys && ++pages < kMaxScanPages);
    });
    const bool cut = cursor != 0 && keys.size() >= kMaxPagedKeys;
    if (keys.size() > kMaxPagedKeys) keys.resize(kMaxPagedKeys);  // the last SCAN reply may pass the cap
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());  // SCAN may report a key twice
    // An empty page past the cap is not the end of the keys; say so.
    if (cut && offset >= keys.size() && limit > 0)
        throw DbError::invalid_input(kPastTheCap);
    const std::size_t first = std::min<std::size_t>(offset, keys.size());
    const std::size_t last = first + std::min<std::size_t>(limit, keys.size() - first);

    // Every value and time to live of the page in one round trip.
    const bool reads_values = value_command(table, "").has_value();
    for (std::size_t i = first; i < last; ++i) {
        if (reads_values) connection.queue(*value_command(table, keys[i].raw));
        connection.queue(Args{"TTL", keys[i].raw});
    }

    QueryResult result;
    result.columns = list_columns(database, table);
    RowSet& rows = result.rows;
    // A connection lost on the way leaves the rest of the page with the
    // fallbacks of a failed read; the next call meets the failure itself.
    bool lost = false;
    const auto read = [&]() -> RedisReply {
        if (lost) return {};
        try {
            return connection.read();
        } catch (const RedisDisconnected& e) {
            throw DbError::database(e.what());  // ended on purpose: no page
        } catch (const RedisClientError&) {
            lost = true;
            return {};
        }
    };
    for (std::size_t i = first; i < last; ++i) {
        rows.begin_row();
        rows.add_string(keys[i].shown);
        const RedisReply value = reads_values ? read() : RedisReply{};
        add_value_cell(rows, table, value);
        if (reads_values) m_served->remember(db, keys[i].raw, keys[i].shown, table, content_digest(table, value));
        const RedisReply ttl = read();
        rows.add_int(ttl.is(Kind::Integer) ? ttl.integer() : -1);
        rows.end_row();
    }
    result.executionTimeMs = whole_ms(Clock::now() - start);
    return result;
}

}  // namespace qdb
