// A document walked whole, nested documents and arrays included, in one
// pass and without recursion: libbson's own validation skips a nested
// document it cannot open and recurses without a bound, and libmongoc
// opens every nested document it reads with bson_init_static, whose
// preconditions end the process. The ends of the open documents are kept
// on a stack of our own, so no nesting can exhaust the thread's stack.
#include <bson/bson.h>

#include <cstdint>
#include <cstring>

#include "db/mongo/mongo_framing.hpp"

namespace qdb::mongo {

namespace {

std::uint32_t le_u32(const std::uint8_t* at) {
    std::uint32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return BSON_UINT32_FROM_LE(value);
}

// A string's int32 length at `at` (its end byte counted), within `end`; the
// offset after it, or 0 when it does not fit or lacks its end byte.
std::size_t string_end(const std::uint8_t* doc, std::size_t at, std::size_t end) {
    if (end - at < 4) return 0;
    const std::uint32_t len = le_u32(doc + at);
    if (len < 1 || len > end - at - 4) return 0;
    const std::size_t after = at + 4 + len;
    return doc[after - 1] == 0 ? after : 0;
}

}  // namespace

std::string DocumentCheck::fault(const std::uint8_t* doc, std::size_t len) {
    std::string found = walk(doc, len);
    // A deep document's stack is not kept for the connection's later ones.
    if (m_ends.capacity() > kKeptDepth) std::vector<std::uint32_t>().swap(m_ends);
    return found;
}

std::string DocumentCheck::walk(const std::uint8_t* doc, std::size_t len) {
    if (len < 5 || len > UINT32_MAX || le_u32(doc) != len) return "a document whose size is not its length";
    m_ends.clear();
    // Each open document's end: the offset of its closing zero byte.
    std::size_t end = len - 1;
    std::size_t at = 4;
    for (;;) {
        if (at == end) {
            if (doc[at] != 0) return "a document that does not end in a zero byte";
            ++at;
            if (m_ends.empty()) return {};
            end = m_ends.back();
            m_ends.pop_back();
            continue;
        }
        const std::uint8_t type = doc[at++];
        if (type == 0) return "a document that ends before its size";
        // Names are short: a loop of our own beats a call to memchr.
        std::size_t name_end = at;
        while (name_end < end && doc[name_end] != 0) ++name_end;
        if (name_end == end) return "a field name without its end byte";
        at = name_end + 1;
        const std::size_t room = end - at;
        std::size_t size = 0;  // the value's fixed size
        switch (type) {
            case BSON_TYPE_DOUBLE:
            case BSON_TYPE_DATE_TIME:
            case BSON_TYPE_TIMESTAMP:
            case BSON_TYPE_INT64: size = 8; break;
            case BSON_TYPE_INT32: size = 4; break;
            case BSON_TYPE_OID: size = 12; break;
            case BSON_TYPE_DECIMAL128: size = 16; break;
            case BSON_TYPE_UNDEFINED:
            case BSON_TYPE_NULL:
            case BSON_TYPE_MINKEY:
            case BSON_TYPE_MAXKEY: size = 0; break;
            case BSON_TYPE_BOOL:
                if (room < 1) return "a boolean cut short";
                if (doc[at] > 1) return "a boolean that is neither 0 nor 1";
                size = 1;
                break;
            case BSON_TYPE_UTF8:
            case BSON_TYPE_CODE:
            case BSON_TYPE_SYMBOL: {
                const std::size_t after = string_end(doc, at, end);
                if (after == 0) return "a string that does not fit or lacks its end byte";
                at = after;
                continue;
            }
            case BSON_TYPE_DOCUMENT:
            case BSON_TYPE_ARRAY: {
                if (room < 5) return "a nested document cut short";
                const std::uint32_t inner = le_u32(doc + at);
                if (inner < 5 || inner > room) return "a nested document whose size does not fit what holds it";
                m_ends.push_back(static_cast<std::uint32_t>(end));
                end = at + inner - 1;
                at += 4;
                continue;
            }
            case BSON_TYPE_BINARY: {
                if (room < 5) return "a binary value cut short";
                const std::uint32_t bytes = le_u32(doc + at);
                if (bytes > room - 5) return "a binary value that does not fit";
                // The old binary subtype repeats the length inside.
                if (doc[at + 4] == BSON_SUBTYPE_BINARY_DEPRECATED &&
                    (bytes < 4 || le_u32(doc + at + 5) != bytes - 4))
                    return "an old binary value whose inner length is not its own";
                size = 5 + std::size_t{bytes};
                break;
            }
            case BSON_TYPE_REGEX:
                for (int part = 0; part < 2; ++part) {
                    const void* nul = std::memchr(doc + at, 0, end - at);
                    if (!nul) return "a regular expression without its end byte";
                    at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - doc) + 1;
                }
                continue;
            case BSON_TYPE_DBPOINTER: {
                const std::size_t after = string_end(doc, at, end);
                if (after == 0 || end - after < 12) return "a DBPointer that does not fit";
                at = after + 12;
                continue;
            }
            case BSON_TYPE_CODEWSCOPE: {
                // Its total size, its code string, then its scope: a document.
                if (room < 4 + 5 + 5) return "code with scope cut short";
                const std::uint32_t total = le_u32(doc + at);
                if (total < 4 + 5 + 5 || total > room) return "code with scope whose size does not fit";
                const std::size_t value_end = at + total;
                const std::size_t after = string_end(doc, at + 4, value_end);
                if (after == 0 || value_end - after < 5 || le_u32(doc + after) != value_end - after)
                    return "code with scope whose parts do not fill it";
                m_ends.push_back(static_cast<std::uint32_t>(end));
                end = value_end - 1;
                at = after + 4;
                continue;
            }
            default: return "an element of unknown type " + std::to_string(type);
        }
        if (size > room) return "a value that runs past the end of its document";
        at += size;
    }
}

}  // namespace qdb::mongo
