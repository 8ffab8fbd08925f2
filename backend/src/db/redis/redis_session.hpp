#pragma once
// Internal to the Redis driver: what its operations share.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/error.hpp"
#include "db/row_set.hpp"
#include "db/redis/redis.hpp"
#include "db/redis/redis_connection.hpp"
#include "db/redis/redis_reply.hpp"

namespace qdb::redis {

using Clock = std::chrono::steady_clock;
using Args = std::vector<std::string>;

// A connection that could not be opened, in the one form every database number shows.
inline DbError connection_failed(const RedisClientError& e) {
    const std::string text = e.what();
    return DbError::database("Redis connection failed: " + text + " (" + text + ")");
}

// The one place where a client failure becomes a DbError: runs `body` and
// turns a RedisClientError into a Database error of `prefix` and its text.
// A server that turned the connection away fails as a connection does.
template <class F>
decltype(auto) check(std::string_view prefix, F&& body) {
    try {
        return std::forward<F>(body)();
    } catch (const RedisDisconnected& e) {
        throw DbError::database(e.what());
    } catch (const RedisSetupRefused& e) {
        throw connection_failed(e);
    } catch (const RedisClientError& e) {
        throw DbError::database(std::string(prefix) + e.what());
    }
}

// An error reply becomes a Database error of `prefix` and the server's text.
inline const RedisReply& check_reply(const RedisReply& reply, std::string_view prefix = {}) {
    if (reply.is(RedisReply::Kind::ServerError))
        throw DbError::database(std::string(prefix) + std::string(reply.text()));
    return reply;
}
inline RedisReply check_reply(RedisReply&& reply, std::string_view prefix = {}) {
    check_reply(static_cast<const RedisReply&>(reply), prefix);
    return std::move(reply);
}

// A server that sends a reply more ahead of one it holds back leaves nothing
// waiting once the replies due are read, and each of them may then be
// another command's, in its command's shape or (where a call falls back on
// an odd one) in any. A PING queued after a call's last command shows the
// whole stream in step: a reply more or one missing anywhere before it puts
// another reply in its place, and only +PONG is its answer.
inline void queue_closing_ping(RedisConnection& connection) {
    static constexpr std::array<std::string_view, 1> kPing{"PING"};
    connection.queue(kPing, RedisAnswer::Pong);
}
// Its answer; any failure fails the call, a line lost before it included.
inline void read_closing_ping(RedisConnection& connection) {
    check("", [&] { connection.read(); });
}

inline std::uint64_t whole_ms(Clock::duration elapsed) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// A SCAN reply's next cursor: a decimal text (optional '+') or an integer; 0 otherwise.
std::uint64_t scan_cursor(const RedisReply& reply);

// The one command that reads a key's whole content as the grid of `type`
// shows it, its words views of literals and of `key`; none for a type the
// grid does not show.
std::optional<std::vector<std::string_view>> value_command(std::string_view type, std::string_view key);
// What that command answers.
RedisAnswer value_answer(std::string_view type);

// The elements of a collection reply as texts, read where they lie: bulk and
// simple strings as they are, integers in decimal. A reply of millions of
// small values is never copied member by member to be shown or digested.
class ReplyTexts {
public:
    // None when the reply is not an array, set or map, or holds a value of another kind.
    static std::optional<ReplyTexts> of(const RedisReply& reply);
    std::size_t size() const { return m_elements.size(); }
    std::string_view operator[](std::size_t at) const {
        return m_integers.empty() ? m_elements[at].text() : integer_or_text(at);
    }
    // Asks for an element's record, or for its bytes once its record is in, ahead of a read out
    // of reply order: walks in sorted order are bound by memory, not by the work done.
    void prefetch(std::size_t at) const { __builtin_prefetch(&m_elements[at]); }
    void prefetch_text(std::size_t at) const { __builtin_prefetch(m_elements[at].text().data()); }

private:
    std::string_view integer_or_text(std::size_t at) const;
    std::span<const RedisReply> m_elements;
    std::vector<std::pair<std::size_t, std::string>> m_integers;  // by element, in their order
};

// Indices 0 to `count` - 1 (fewer than 2^24: the values of one reply) in an
// order found fast and with 8 bytes each: sorted by a 40-bit `key` of each
// index, then each run of equal keys by `less` in full. So the order is the
// key's, then `less`'s; with the top of a text's hash as the key, runs are
// mostly of one and texts are seldom compared.
template <class Key, class Less>
std::vector<std::uint64_t> keyed_order(std::size_t count, Key key, Less less) {
    constexpr std::uint64_t kIndex = (std::uint64_t{1} << 24) - 1;
    std::vector<std::uint64_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = static_cast<std::uint64_t>(key(i)) << 24 | i;
    std::sort(order.begin(), order.end());
    for (auto run = order.begin(); run != order.end();) {
        auto end = run + 1;
        while (end != order.end() && (*end >> 24) == (*run >> 24)) ++end;
        if (end - run > 1)
            std::sort(run, end, [&](std::uint64_t a, std::uint64_t b) { return less(a & kIndex, b & kIndex); });
        run = end;
    }
    return order;
}
// The index of an entry of keyed_order, and whether two entries have the same key.
inline std::size_t order_index(std::uint64_t entry) { return entry & ((std::uint64_t{1} << 24) - 1); }
inline bool same_key(std::uint64_t a, std::uint64_t b) { return (a >> 24) == (b >> 24); }
// The top 40 bits of a text's hash, as a key of keyed_order.
inline std::uint64_t hash_key(std::string_view text) { return std::hash<std::string_view>{}(text) >> 24; }

// The 4 bytes of `text` from `depth` (missing ones as 0), then how many of
// them it has, 5 for more: 40 bits that order texts alike from `depth` on
// as their bytes do, equal only for texts equal there or both going on.
inline std::uint64_t bytes_key(std::string_view text, std::size_t depth) {
    const std::size_t left = text.size() > depth ? text.size() - depth : 0;
    std::uint64_t key = 0;
    for (std::size_t i = 0; i < 4; ++i)
        key = key << 8 | (i < left ? static_cast<unsigned char>(text[depth + i]) : 0u);
    return key << 8 | std::min<std::size_t>(left, 5);
}

// Indices 0 to `count` - 1 (fewer than 2^24) as entries of keyed_order, in
// ascending byte order of `text` of each, equal texts in index order. Keyed
// past the texts' common prefix, 4 bytes at a time: a run of equal keys is
// keyed again on its next 4 bytes only while its texts go on, so members that
// share a long prefix are never sorted by comparing whole texts.
// `text` of an index is the element of `texts` at that index, or its shown copy.
template <class Text>
std::vector<std::uint64_t> byte_order(const ReplyTexts& texts, Text text) {
    const std::size_t count = texts.size();
    std::size_t common = count > 0 ? text(0).size() : 0;
    if (count > 0) {
        const std::string_view first = text(0);
        for (std::size_t i = 1; i < count && common > 0; ++i) {
            const std::string_view other = text(i);
            common = std::min(common, other.size());
            common = static_cast<std::size_t>(
                std::mismatch(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(common), other.begin())
                    .first -
                first.begin());
        }
    }
    std::vector<std::uint64_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = bytes_key(text(i), common) << 24 | i;
    std::sort(order.begin(), order.end());
    struct Run {
        std::size_t begin, end, depth;
    };
    std::vector<Run> runs;
    const auto add_runs = [&](std::size_t begin, std::size_t end, std::size_t depth) {
        for (std::size_t run = begin; run < end;) {
            std::size_t next = run + 1;
            while (next < end && same_key(order[next], order[run])) ++next;
            // Texts that go on past these 4 bytes (length code 5) are told apart by the next 4.
            if (next - run > 1 && ((order[run] >> 24) & 0xff) == 5) runs.push_back({run, next, depth + 4});
            run = next;
        }
    };
    add_runs(0, count, common);
    while (!runs.empty()) {
        const Run run = runs.back();
        runs.pop_back();
        const auto begin = order.begin() + static_cast<std::ptrdiff_t>(run.begin);
        const auto end = order.begin() + static_cast<std::ptrdiff_t>(run.end);
        // A few texts are compared whole: a long prefix they share costs one comparison, not a key every 4 bytes.
        if (run.end - run.begin <= 16) {
            std::sort(begin, end, [&](std::uint64_t a, std::uint64_t b) {
                const std::string_view x = text(order_index(a)).substr(run.depth),
                                       y = text(order_index(b)).substr(run.depth);
                return x < y || (x == y && order_index(a) < order_index(b));
            });
            continue;
        }
        for (std::size_t i = run.begin; i < run.end; ++i) {
            if (i + 16 < run.end) texts.prefetch(order_index(order[i + 16]));
            if (i + 8 < run.end) texts.prefetch_text(order_index(order[i + 8]));
            const std::size_t index = order_index(order[i]);
            order[i] = bytes_key(text(index), run.depth) << 24 | index;
        }
        std::sort(begin, end);
        add_runs(run.begin, run.end, run.depth);
    }
    return order;
}

// The value cell that a key page shows for the content of a hash, list, set
// or sorted set; none for another type.
std::optional<std::string> collection_cell_text(std::string_view type, const RedisReply& content);

// What one key page holds of names and values, as the answer's text.
constexpr std::size_t kMaxPageBytes = std::size_t{256} << 20;

// The value cell of one page row as `type` shows it, written into `rows`
// when it takes at most `room` bytes of the answer; false when it would take
// more (it may then be written in part: the page is given up). A failed read
// shows the type's empty value.
bool add_value_cell(RowSet& rows, std::string_view type, const RedisReply& value, std::size_t room);

// A key's content as read, independent of the order in which the server
// happens to list hash fields and set members.
using ContentDigest = std::array<unsigned char, 32>;
// None when the reply is not the content of a key of `type`.
std::optional<ContentDigest> content_digest(std::string_view type, const RedisReply& content);

// What a key holds as a write finds it, so that what the user left as the
// page showed it is written back as stored: the page shows bytes that are
// not UTF-8 with U+FFFD, and an infinite score as null.
class StoredContent {
public:
    // `type` empty, or a content that is not of that type: nothing stored to keep.
    StoredContent(const std::string& key, std::string_view type, const RedisReply& content);

    // The bytes to write for a string value, list element, set or sorted-set
    // member or hash field name sent as `text`. Stored members that show
    // alike with different bytes are taken in their stored order, and must
    // each come back exactly once.
    std::string member(const std::string& text);
    // The bytes for the value of the hash field `field` (its bytes) sent as `text`.
    std::string hash_value(const std::string& field, std::string text) const;
    // The stored score of a sorted-set member when it is infinite.
    std::optional<std::string> infinite_score(const std::string& member) const;
    // Refuses the write when members that show alike did not each come back once.
    void finish() const;

private:
    struct Alike {
        std::vector<std::string> stored;
        std::size_t taken = 0;
        bool same = true;  // every one of them holds the same bytes
    };
    [[noreturn]] void refuse() const;

    std::string m_key;
    std::map<std::string, Alike> m_alike;  // by the text the page showed
    std::map<std::string, std::string> m_hash_values;
    std::map<std::string, std::string> m_scores;
};

// What the pages of one driver served of each key, so that a write can tell
// whether another client changed the key since, and which key a row named
// with U+FFFD stands for. Bounded in keys and in bytes: the oldest half is
// dropped past either, and a key no longer remembered is written as if never
// shown. What it held goes back to the system with it.
class ServedKeys {
public:
    struct Served {
        std::string type;
        std::optional<ContentDigest> digest;  // none: the page could not read the content
    };

    // Keys and bytes of each of the two halves kept.
    static constexpr std::size_t kGenerationBytes = std::size_t{16} << 20;
    explicit ServedKeys(std::size_t generation_size = 50'000, std::size_t generation_bytes = kGenerationBytes)
        : m_generation_size(generation_size), m_generation_bytes(generation_bytes) {}
    ServedKeys(const ServedKeys&) = delete;
    ServedKeys& operator=(const ServedKeys&) = delete;
    ~ServedKeys();

    void remember(std::uint8_t db, std::string_view name, std::string_view shown, std::string_view type,
                  std::optional<ContentDigest> digest);
    void forget(std::uint8_t db, const std::string& name);
    std::optional<Served> find(std::uint8_t db, const std::string& name) const;
    // The exact names of the keys that pages of `type` served as `shown`,
    // when it holds U+FFFD.
    std::vector<std::string> names_shown_as(std::uint8_t db, std::string_view type, const std::string& shown) const;

private:
    // A key as the served keys know it: by its name, or by the name's SHA-256
    // past kWholeName bytes, so that long names are not held again for as
    // long as they are remembered.
    struct Id {
        std::uint8_t db = 0;
        bool digest = false;
        std::string text;
        auto operator<=>(const Id&) const = default;
    };
    static constexpr std::size_t kWholeName = 256;
    static Id id_of(std::uint8_t db, std::string_view name);
    using ShownId = std::pair<std::uint8_t, std::string>;
    struct Generation {
        std::map<Id, Served> keys;
        std::map<ShownId, std::map<std::string, std::set<std::string>, std::less<>>> names;  // by shown name, type
        std::size_t bytes = 0;  // of both maps, their nodes counted
    };

    std::size_t m_generation_size;
    std::size_t m_generation_bytes;
    mutable std::mutex m_mutex;
    Generation m_current, m_previous;
    std::size_t m_name_bytes = 0;  // of every name remembered, held whole or not
};

}  // namespace qdb::redis
