// Key paging: the keys of one type, sorted, a page of them with values and
// time to live.
#include <algorithm>
#include <array>
#include <memory>

#include "db/redis/redis_json.hpp"
#include "db/redis/redis_session.hpp"
#include "db/redis/redis_url.hpp"
#include "db/redis/resp_codec.hpp"
#include "db/row_set.hpp"

namespace qdb {

using namespace redis;

namespace {

// Pages are cut from the sorted set of all keys of the type, so that
// consecutive pages neither repeat nor skip one; past this many keys the
// set is cut short.
constexpr std::size_t kMaxPagedKeys = 100'000;
// Keys of every type that one SCAN call looks at (a hint to the server), and
// how many a key page looks at in all: a database of twenty million keys is
// walked whole, in about 20,000 calls, and a server whose cursor never comes
// back to 0 ends there.
constexpr std::uint64_t kScanCount = 1'000;
constexpr std::uint64_t kMaxKeysLookedAt = 20'000'000;
constexpr const char* kPastTheCap =
    "Only the first 100,000 keys are paged; narrow the key filter to see the others";
// The names one scan keeps, in bytes (a name that is not UTF-8 counts
// with its shown copy): long names reach it before the key cap does.
constexpr std::size_t kMaxNameBytes = std::size_t{64} << 20;
constexpr const char* kNamesTooLarge = "The names of the keys found pass 64 MiB; narrow the key filter";
// A SCAN reply takes its names and a little more: framing and a value record each.
constexpr std::size_t kScanReplySlack = std::size_t{4} << 20;
constexpr const char* kScanUnfinished =
    "The key scan looked at 20,000,000 keys without reaching the end of the database; "
    "filter on one exact key name (eq) to read that key directly";

// Pages are always 100 keys: a narrower filter is what the user can change,
// or a read of less in a query tab. A first page read without filters fails
// in a tab that holds no result and so shows no filter bar: its text offers
// only the query tab. The bound counts the page's JSON text, where a NUL byte
// is escaped to six.
std::string page_too_large(bool first_page) {
    return std::string("The page holds more than 256 MiB of values as the answer writes them (JSON text, where a "
                       "NUL byte takes 6 bytes); ") +
           (first_page ? "read fewer values from a query tab" : "narrow the filter, or read fewer values from a query tab");
}
static_assert(RespParser::kMaxValues == 16'777'216, "the text below names the bound");
constexpr const char* kTooManyValues =
    "passes 16,777,216 values, the most one reply may hold "
    "(a hash's fields and values count one each, as do a sorted set's members and scores)";
// The key names whose commands go out together, in bytes (each is sent twice).
constexpr std::size_t kQueuedNameBytes = std::size_t{1} << 20;
// A value's reply takes a little more than its cell (framing, and a value
// record for each member); past this much more it cannot fit.
constexpr std::size_t kReplySlack = 64 * 1024;

using Kind = RedisReply::Kind;

// The name as shown (invalid UTF-8 replaced), and as stored, for the reads.
struct Key {
    std::string_view shown, raw;
    auto operator<=>(const Key&) const = default;
    bool operator==(const Key&) const = default;
};

// The names a page's scan found, one copy each: short ones copied into
// blocks of their own, long ones left in the reply they came in, which is
// kept instead (it holds them in the bytes it arrived in), so that they
// are never held twice. A scan of many long names goes back to the system
// whole when the call ends (blocks this large are mapped apart from the heap).
class ScannedNames {
public:
    // A reply is kept whole rather than copied when its names take at least
    // 1 MiB, at least 256 bytes each on average: its value records then
    // cost less than a tenth of them.
    static bool keeps(std::size_t names, std::size_t name_bytes) {
        return name_bytes >= (std::size_t{1} << 20) && name_bytes >= names * 256;
    }

    // A name copied, or, of a reply kept, where it lies.
    Key add(std::string_view bytes, bool kept = false) {
        const std::string_view raw = kept ? bytes : keep(bytes);
        if (kept) m_bytes += bytes.size();
        if (is_valid_utf8(raw)) return {raw, raw};
        return {keep(redis_lossy_text(raw)), raw};
    }
    // Keeps a reply for the names added from it; views into it stay valid.
    const RedisReply& keep_reply(RedisReply&& reply) {
        m_replies.push_back(std::move(reply));
        return m_replies.back();
    }
    // The bytes of the names kept.
    std::size_t bytes() const { return m_bytes; }

private:
    static constexpr std::size_t kBlock = 1 << 20;
    std::string_view keep(std::string_view bytes) {
        if (m_blocks.empty() || m_room - m_used < bytes.size()) {
            m_room = std::max(bytes.size(), kBlock);
            m_blocks.push_back(std::make_unique_for_overwrite<char[]>(m_room));
            m_used = 0;
        }
        char* at = m_blocks.back().get() + m_used;
        std::copy(bytes.begin(), bytes.end(), at);
        m_used += bytes.size();
        m_bytes += bytes.size();
        return {at, bytes.size()};
    }
    std::vector<std::unique_ptr<char[]>> m_blocks;
    std::vector<RedisReply> m_replies;  // a reply moved keeps its store, and so the views into it
    std::size_t m_room = 0, m_used = 0;
    std::size_t m_bytes = 0;
};

// A key name short enough for a message: its first 100 bytes, cut where a character begins.
std::string shortened(std::string_view name) {
    constexpr std::size_t kShown = 100;
    if (name.size() <= kShown) return std::string(name);
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut)) + "...";
}

bool is_glob_special(char c) { return c == '*' || c == '?' || c == '[' || c == ']' || c == '\\'; }

// The first filter on "key" when it narrows the keys ("eq" or "like" with a value).
const FilterCondition* key_filter(const std::vector<FilterCondition>& filters) {
    const auto filter = std::find_if(filters.begin(), filters.end(),
                                     [](const FilterCondition& f) { return f.column == "key"; });
    if (filter == filters.end() || !filter->value || (filter->op != "like" && filter->op != "eq")) return nullptr;
    return &*filter;
}

// The one key name a filter matches: "eq", or "like" without % and _.
std::optional<std::string> exact_key(const std::vector<FilterCondition>& filters) {
    const FilterCondition* filter = key_filter(filters);
    if (!filter) return std::nullopt;
    if (filter->op == "like" && filter->value->find_first_of("%_") != std::string::npos) return std::nullopt;
    return *filter->value;
}

// The SCAN pattern of the first filter on "key": "eq" matches that one key,
// "like" turns % and _ into * and ?; everything else of the value is literal.
std::string key_pattern(const std::vector<FilterCondition>& filters) {
    const FilterCondition* filter = key_filter(filters);
    if (!filter) return "*";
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

struct FoundKeys {
    std::vector<Key> keys;
    bool cut = false;  // more keys than are paged
};

// A key that one name names is read at once, whatever the size of the database.
// A reply of another shape finds no key, as one ends a scan.
FoundKeys named_key(RedisConnection& connection, ScannedNames& names, std::string_view table,
                    const std::string& name) {
    FoundKeys found;
    const RedisReply type = check_reply(connection.command(Args{"TYPE", name}, RedisAnswer::Anything));
    if (type.is_text() && type.text() == table) found.keys.push_back(names.add(name));
    return found;
}

// The keys of `table` that match `pattern`, in the server's order. A scan that
// stops before the server's cursor is back at 0 without the cap reached says
// so rather than page what it found.
FoundKeys scanned_keys(RedisConnection& connection, ScannedNames& names, std::string_view table,
                       const std::string& pattern) {
    FoundKeys found;
    std::vector<Key>& keys = found.keys;
    std::uint64_t cursor = 0;
    std::uint64_t looked_at = 0;
    do {
        const Args scan{"SCAN", std::to_string(cursor), "MATCH", pattern,
                        "COUNT", std::to_string(kScanCount), "TYPE", std::string(table)};
        // A reply that would take the names past their bound is not read.
        connection.set_reply_bound(kMaxNameBytes - names.bytes() + kScanReplySlack);
        RedisReply reply;
        try {
            reply = check_reply(connection.command(scan, RedisAnswer::Anything));
        } catch (const RedisReplyTooLarge&) {
            throw DbError::invalid_input(kNamesTooLarge);
        }
        // A reply of another shape ends the scan where it is: the keys found so far are paged.
        if (!reply.is(Kind::Array) || reply.elements().size() < 2) {
            cursor = 0;
            break;
        }
        looked_at += kScanCount;
        cursor = scan_cursor(reply.elements()[0]);
        if (!reply.elements()[1].is(Kind::Array)) continue;
        std::size_t name_bytes = 0;
        for (const RedisReply& key : reply.elements()[1].elements()) name_bytes += key.text().size();
        const bool kept = ScannedNames::keeps(reply.elements()[1].elements().size(), name_bytes);
        const RedisReply& held = kept ? names.keep_reply(std::move(reply)) : reply;
        for (const RedisReply& key : held.elements()[1].elements()) {
            if (!key.is(Kind::BulkString)) continue;
            keys.push_back(names.add(key.text(), kept));
            if (names.bytes() > kMaxNameBytes) throw DbError::invalid_input(kNamesTooLarge);
        }
    } while (cursor != 0 && keys.size() < kMaxPagedKeys && looked_at < kMaxKeysLookedAt);
    found.cut = cursor != 0 && keys.size() >= kMaxPagedKeys;
    if (cursor != 0 && !found.cut) throw DbError::invalid_input(kScanUnfinished);
    if (keys.size() > kMaxPagedKeys) keys.resize(kMaxPagedKeys);  // the last SCAN reply may pass the cap
    return found;
}

}  // namespace

QueryResult RedisDriver::get_rows(std::string_view database, std::string_view table, std::uint32_t limit,
                                  std::uint32_t offset, const std::vector<FilterCondition>& filters) {
    const std::uint8_t db = parse_db_index(database, 0);
    RedisConnection connection = connect_redis(db);
    const auto start = Clock::now();
    const std::optional<std::string> name = exact_key(filters);
    ScannedNames names;
    FoundKeys found = check("", [&] {
        return name ? named_key(connection, names, table, *name)
                    : scanned_keys(connection, names, table, key_pattern(filters));
    });
    std::vector<Key>& keys = found.keys;
    const bool cut = found.cut;
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());  // SCAN may report a key twice
    // An empty page past the cap is not the end of the keys; say so.
    if (cut && offset >= keys.size() && limit > 0)
        throw DbError::invalid_input(kPastTheCap);
    const std::size_t first = std::min<std::size_t>(offset, keys.size());
    const std::string too_large = page_too_large(offset == 0 && filters.empty());
    const std::size_t last = first + std::min<std::size_t>(limit, keys.size() - first);

    // Every value and time to live of the page in one round trip; of long
    // names, a few at a time, so that their commands hold no more copies of
    // them than that.
    const bool reads_values = value_command(table, "").has_value();
    std::size_t queued = first;
    bool ends_with_ping = false;
    const auto queue_from = [&](std::size_t i) {
        if (queued > i) return;
        for (std::size_t bytes = 0; queued < last && (queued == i || bytes + keys[queued].raw.size() <= kQueuedNameBytes);
             ++queued) {
            bytes += keys[queued].raw.size();
            // A value or ttl of another shape falls back as a failed read does; a
            // stream out of step is found by the closing PING.
            if (reads_values) connection.queue(*value_command(table, keys[queued].raw), RedisAnswer::Anything);
            const std::array<std::string_view, 2> ttl{"TTL", keys[queued].raw};
            connection.queue(ttl, RedisAnswer::Anything);
        }
        // With the last of them, so that it costs no round trip.
        if (queued == last && !ends_with_ping) {
            queue_closing_ping(connection);
            ends_with_ping = true;
        }
    };

    QueryResult result;
    result.columns = list_columns(database, table);
    RowSet& rows = result.rows;
    // Only what the server answered falls back (an error reply, nil, a reply
    // of another shape): a reply the client could not read, or a connection
    // lost on the way, fails the page rather than show values never read.
    const auto read = [&](const Key* value_of) -> RedisReply {
        try {
            return connection.read();
        } catch (const RedisReplyTooLarge&) {
            throw DbError::database(too_large);
        } catch (const RedisTooManyValues& e) {
            if (!value_of) throw DbError::database(e.what());
            throw DbError::database("The value of key '" + shortened(value_of->shown) + "' " + kTooManyValues);
        } catch (const RedisClientError& e) {
            throw DbError::database(e.what());
        }
    };
    std::vector<std::pair<std::size_t, std::optional<ContentDigest>>> digests;
    for (std::size_t i = first; i < last; ++i) {
        queue_from(i);
        rows.begin_row();
        rows.add_string(keys[i].shown);
        if (rows.text_size() > kMaxPageBytes) throw DbError::database(too_large);
        const std::size_t room = kMaxPageBytes - rows.text_size();
        connection.set_reply_bound(room + room / 2 + kReplySlack);
        const RedisReply value = reads_values ? read(&keys[i]) : RedisReply{};
        if (!add_value_cell(rows, table, value, room)) throw DbError::database(too_large);
        if (reads_values) digests.emplace_back(i, content_digest(table, value));
        const RedisReply ttl = read(nullptr);
        rows.add_int(ttl.is(Kind::Integer) ? ttl.integer() : -1);
        rows.end_row();
    }
    // A page of no rows too: the scan's replies were taken in any shape.
    if (!ends_with_ping) queue_closing_ping(connection);
    read(nullptr);
    // Only a page read in step says what each key held.
    for (const auto& [i, digest] : digests) m_served->remember(db, keys[i].raw, keys[i].shown, table, digest);
    result.executionTimeMs = whole_ms(Clock::now() - start);
    return result;
}

}  // namespace qdb
