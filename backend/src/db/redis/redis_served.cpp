// What pages served: the content digests and exact names that writes check against.
#include <malloc.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>

#include "db/redis/redis_json.hpp"
#include "db/redis/redis_session.hpp"

namespace qdb::redis {

namespace {

using Kind = RedisReply::Kind;

// U+FFFD in UTF-8. Finding it in a shown text means the text may stand for other bytes, so the
// exact ones have to be looked up; a text that really holds the character is treated alike.
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The elements of a collection reply as bytes; none when one is not a text.
std::optional<std::vector<std::string>> reply_bytes(const RedisReply& reply) {
    if (!reply.is(Kind::Array) && !reply.is(Kind::Set) && !reply.is(Kind::Map)) return std::nullopt;
    std::vector<std::string> items;
    items.reserve(reply.elements().size());
    for (const RedisReply& element : reply.elements()) {
        // Integers are taken in decimal form; any other kind, such as a nil or a double, discards
        // the whole list instead of leaving a gap that would shift pairs.
        if (element.is_text())
            items.emplace_back(element.text());
        else if (element.is(Kind::Integer))
            items.push_back(std::to_string(element.integer()));
        else
            return std::nullopt;
    }
    return items;
}

// The digest of texts framed by their sizes, fed as they are: a large
// value is never copied to be digested. Small texts are gathered first, so
// that millions of members cost a few thousand updates, not one each.
class FramedDigest {
public:
    FramedDigest() : m_context(EVP_MD_CTX_new()) {
        m_ok = m_context && EVP_DigestInit_ex(m_context.get(), EVP_sha256(), nullptr) == 1;
    }
    // Keeps the byte order whichever way the bytes go: with 16000 gathered, 500 more would pass
    // 16384, so the buffer is flushed and they start it anew, while a text of 20000 goes straight
    // to the digest after that flush.
    void raw(std::string_view bytes) {
        if (m_used + bytes.size() > m_gathered.size()) {
            flush();
            if (bytes.size() > m_gathered.size()) {
                m_ok = m_ok && EVP_DigestUpdate(m_context.get(), bytes.data(), bytes.size()) == 1;
                return;
            }
        }
        std::copy(bytes.begin(), bytes.end(), m_gathered.begin() + static_cast<std::ptrdiff_t>(m_used));
        m_used += bytes.size();
    }
    // The size goes first, so that "ab", "c" and "a", "bc" digest differently. It is eight bytes
    // in the machine's own byte order.
    void framed(std::string_view bytes) {
        const std::uint64_t size = bytes.size();
        raw(std::string_view(reinterpret_cast<const char*>(&size), sizeof size));
        raw(bytes);
    }
    // Ends the digest, so it is called once, after the last text. A failure at any earlier step
    // surfaces here as no digest.
    std::optional<ContentDigest> finish() {
        flush();
        ContentDigest digest{};
        unsigned int size = 0;
        if (!m_ok || EVP_DigestFinal_ex(m_context.get(), digest.data(), &size) != 1) return std::nullopt;
        return digest;
    }

private:
    struct Free {
        void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    };
    void flush() {
        m_ok = m_ok && (m_used == 0 || EVP_DigestUpdate(m_context.get(), m_gathered.data(), m_used) == 1);
        // Reset even after a failure, so that raw() always finds room for what it copies next.
        m_used = 0;
    }
    std::unique_ptr<EVP_MD_CTX, Free> m_context;
    // Once false it stays false, and no further update reaches the context.
    bool m_ok = false;
    // Left uninitialised; only the first m_used bytes mean anything.
    std::array<char, 16384> m_gathered;
    std::size_t m_used = 0;
};

}  // namespace

// The words are views, so the bytes behind `key` must outlive the returned command. A type not
// listed here has none.
std::optional<std::vector<std::string_view>> value_command(std::string_view type, std::string_view key) {
    using Words = std::vector<std::string_view>;
    if (type == "string") return Words{"GET", key};
    if (type == "hash") return Words{"HGETALL", key};
    if (type == "list") return Words{"LRANGE", key, "0", "-1"};
    if (type == "set") return Words{"SMEMBERS", key};
    if (type == "zset") return Words{"ZRANGE", key, "0", "-1", "WITHSCORES"};
    return std::nullopt;
}

RedisAnswer value_answer(std::string_view type) {
    if (type == "string") return RedisAnswer::TextOrNil;
    if (type == "hash" || type == "zset") return RedisAnswer::Pairs;
    return RedisAnswer::Collection;
}

std::optional<ContentDigest> content_digest(std::string_view type, const RedisReply& content) {
    FramedDigest framed;
    // The type goes in first, so a list and a set of the same texts do not share a digest.
    framed.raw(type);
    if (type == "string") {
        // A nil, as GET answers for a missing key, has no digest, unlike an empty string, which
        // has one.
        if (!content.is(Kind::BulkString)) return std::nullopt;
        framed.framed(content.text());
        return framed.finish();
    }
    if (type != "list" && type != "set" && type != "zset" && type != "hash") return std::nullopt;
    // Digested where the reply holds them. A set's members and a hash's pairs
    // go in an order of their own content: by a hash of the member or field,
    // then by their bytes.
    const std::optional<ReplyTexts> read = ReplyTexts::of(content);
    if (!read) return std::nullopt;
    const ReplyTexts& texts = *read;
    if (type == "list" || type == "zset") {
        // The reply's order is part of the content here; a sorted set's members and scores are
        // digested in turn.
        for (std::size_t i = 0; i < texts.size(); ++i) framed.framed(texts[i]);
    } else if (type == "set") {
        // The server promises no order for a set, so the same members must be brought into one
        // order to give the same digest. Comparing bytes settles members whose hashes are equal.
        const std::vector<std::uint64_t> order = keyed_order(
            texts.size(), [&](std::size_t i) { return hash_key(texts[i]); },
            [&](std::size_t a, std::size_t b) { return texts[a] < texts[b]; });
        for (std::size_t i = 0; i < order.size(); ++i) {
            // The order jumps about the reply's memory, so what comes next is fetched ahead in two
            // steps: entry 16 is fetched at i = 0, its text at i = 8, and it is read at i = 16.
            if (i + 16 < order.size()) texts.prefetch(order_index(order[i + 16]));
            if (i + 8 < order.size()) texts.prefetch_text(order_index(order[i + 8]));
            framed.framed(texts[order_index(order[i])]);
        }
    } else {
        // Pairs are ordered, not texts: pair p is the field at 2p and its value at 2p + 1, so both
        // stay together.
        const std::vector<std::uint64_t> order = keyed_order(
            texts.size() / 2, [&](std::size_t pair) { return hash_key(texts[2 * pair]); },
            [&](std::size_t a, std::size_t b) {
                const std::string_view x = texts[2 * a], y = texts[2 * b];
                // A field that appears twice is ordered by its value, which keeps the digest
                // independent of the reply's order.
                return x < y || (x == y && texts[2 * a + 1] < texts[2 * b + 1]);
            });
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (i + 16 < order.size()) texts.prefetch(2 * order_index(order[i + 16]));
            if (i + 8 < order.size()) {
                texts.prefetch_text(2 * order_index(order[i + 8]));
                texts.prefetch_text(2 * order_index(order[i + 8]) + 1);
            }
            framed.framed(texts[2 * order_index(order[i])]);
            framed.framed(texts[2 * order_index(order[i]) + 1]);
        }
    }
    return framed.finish();
}

// Sorts out which stored bytes stand behind each shown text. Content that does not fit its type
// leaves the tables empty, and member() then returns texts as given.
StoredContent::StoredContent(const std::string& key, std::string_view type, const RedisReply& content)
    : m_key(redis_lossy_text(key)) {
    std::vector<std::string> members;
    if (type == "string") {
        if (content.is(Kind::BulkString)) members.emplace_back(content.text());
    } else if (type == "list" || type == "set") {
        if (std::optional<std::vector<std::string>> items = reply_bytes(content)) members = std::move(*items);
    } else if (type == "hash" || type == "zset") {
        if (std::optional<std::vector<std::string>> items = reply_bytes(content)) {
            auto& partners = type == "hash" ? m_hash_values : m_scores;
            for (std::size_t i = 0; i + 1 < items->size(); i += 2) {
                // The field or member is copied as the key here, before the next line moves it
                // away.
                partners[(*items)[i]] = std::move((*items)[i + 1]);
                members.push_back(std::move((*items)[i]));
            }
        }
    }
    for (std::string& member : members) {
        std::string shown = redis_lossy_text(member);
        // A text shown without the character needs no entry: member() hands it back as it is.
        if (shown.find(kReplacementCharacter) == std::string::npos) continue;
        Alike& alike = m_alike[std::move(shown)];
        // Comparing with the first is enough: `same` falls as soon as one differs. If the single
        // bytes FF and FE are shown alike, the second clears it.
        if (!alike.stored.empty() && alike.stored.front() != member) alike.same = false;
        alike.stored.push_back(std::move(member));
    }
}

// Turns a shown text back into stored bytes. Where different members share it, each call hands out
// the next one in the reply's order, and a call beyond the last is refused.
std::string StoredContent::member(const std::string& text) {
    const auto at = m_alike.find(text);
    if (at == m_alike.end()) return text;
    Alike& alike = at->second;
    if (alike.same) return alike.stored.front();
    if (alike.taken == alike.stored.size()) refuse();
    return alike.stored[alike.taken++];
}

// `field` is the stored name, as member() returns it. A value whose shown form is unchanged keeps
// its stored bytes; an edited one is taken as given.
std::string StoredContent::hash_value(const std::string& field, std::string text) const {
    const auto at = m_hash_values.find(field);
    if (at != m_hash_values.end() && redis_lossy_text(at->second) == text) return at->second;
    return text;
}

// Answers with the score as the server wrote it, only if it is infinite: "inf" comes back as
// "inf", while "1.5" gives nothing.
std::optional<std::string> StoredContent::infinite_score(const std::string& member) const {
    const auto at = m_scores.find(member);
    if (at == m_scores.end()) return std::nullopt;
    std::string_view text = at->second;
    // std::from_chars accepts a leading minus but not a plus.
    if (text.starts_with('+')) text.remove_prefix(1);
    double score = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), score);
    if (ec != std::errc{} || !std::isinf(score)) return std::nullopt;
    return at->second;
}

// Called after the last member(). If three different members share a shown text and only two were
// asked for, it cannot be told which one was dropped, so the edit is refused.
void StoredContent::finish() const {
    for (const auto& [shown, alike] : m_alike)
        if (!alike.same && alike.taken != alike.stored.size()) refuse();
}

void StoredContent::refuse() const {
    throw DbError::invalid_input("Key '" + m_key + "' holds bytes that are not UTF-8 and cannot be edited here");
}

// What an entry of a map costs beside its texts: the node, its links and the allocator's headers.
constexpr std::size_t kNodeBytes = 128;

ServedKeys::~ServedKeys() {
    // Measured before the maps are emptied, since that resets their counts.
    const bool large = m_current.bytes + m_previous.bytes + m_name_bytes > (std::size_t{1} << 20);
    m_current = {};
    m_previous = {};
    // Freed names, and what pages of long names freed, sit among the heap's other blocks: hand their pages
    // back now.
    if (large) malloc_trim(0);
}

ServedKeys::Id ServedKeys::id_of(std::uint8_t db, std::string_view name) {
    // The flag in the id keeps a short name apart from a long one whose digest has the same bytes.
    if (name.size() <= kWholeName) return {db, false, std::string(name)};
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(name.data(), name.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
        return {db, false, std::string(name)};  // a key never lost for want of a digest
    return {db, true, std::string(reinterpret_cast<const char*>(digest.data()), size)};
}

void ServedKeys::remember(std::uint8_t db, std::string_view name, std::string_view shown, std::string_view type,
                          std::optional<ContentDigest> digest) {
    const bool alike = shown.find(kReplacementCharacter) != std::string_view::npos;
    Id id = id_of(db, name);
    // An estimate: one node for the key and, for a name shown inexactly, two more for its entries
    // under `names`.
    const std::size_t bytes = kNodeBytes + id.text.size() + type.size() +
                              (alike ? 2 * kNodeBytes + shown.size() + name.size() : 0);
    std::lock_guard lock(m_mutex);
    m_name_bytes += name.size();
    // When the current half is full, by count or by bytes, it becomes the previous one and the
    // older half is dropped whole. A key thus survives at least one turnover after it was last
    // served.
    if (m_current.keys.size() >= m_generation_size || m_current.bytes + bytes > m_generation_bytes)
        m_previous = std::exchange(m_current, {});
    m_current.keys[std::move(id)] = Served{std::string(type), digest};
    m_current.bytes += bytes;  // a key served again is counted again, until its half goes
    if (alike) m_current.names[{db, std::string(shown)}][std::string(type)].emplace(name);
}

void ServedKeys::forget(std::uint8_t db, const std::string& name) {
    const Id id = id_of(db, name);
    std::lock_guard lock(m_mutex);
    const ShownId shown{db, redis_lossy_text(name)};
    // Both halves are cleared, or an older entry would come to light in find(). The names go from
    // every type, as the caller does not say which; the byte counts stay as they were.
    for (Generation* generation : {&m_current, &m_previous}) {
        generation->keys.erase(id);
        const auto at = generation->names.find(shown);
        if (at != generation->names.end())
            for (auto& [type, names] : at->second) names.erase(name);
    }
}

std::optional<ServedKeys::Served> ServedKeys::find(std::uint8_t db, const std::string& name) const {
    const Id id = id_of(db, name);
    std::lock_guard lock(m_mutex);
    // The current half comes first, so a key served again answers with its latest type and digest.
    for (const Generation* generation : {&m_current, &m_previous}) {
        const auto at = generation->keys.find(id);
        if (at != generation->keys.end()) return at->second;
    }
    return std::nullopt;
}

std::vector<std::string> ServedKeys::names_shown_as(std::uint8_t db, std::string_view type,
                                                    const std::string& shown) const {
    std::lock_guard lock(m_mutex);
    // A set, since a name served in both halves must count once; several results mean that
    // different keys are shown alike.
    std::set<std::string> names;
    for (const Generation* generation : {&m_current, &m_previous}) {
        const auto at = generation->names.find({db, shown});
        if (at == generation->names.end()) continue;
        const auto of_type = at->second.find(type);
        if (of_type != at->second.end()) names.insert(of_type->second.begin(), of_type->second.end());
    }
    return {names.begin(), names.end()};
}

}  // namespace qdb::redis
