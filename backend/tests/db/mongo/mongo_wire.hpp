#pragma once
// Wire messages of MongoDB's kinds put together by hand, for scripted
// servers that answer with what no correct server sends.
#include <bson/bson.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

namespace qdb::test::wire {

inline constexpr std::int32_t kOpReply = 1, kOpQuery = 2004, kOpCompressed = 2012, kOpMsg = 2013;

inline std::string le(std::int32_t value) { return {reinterpret_cast<const char*>(&value), 4}; }

inline std::string bytes_of(bson_t* doc) {
    std::string out(reinterpret_cast<const char*>(bson_get_data(doc)), doc->len);
    bson_destroy(doc);
    return out;
}

inline std::string small_doc() { return bytes_of(BCON_NEW("n", BCON_INT32(1))); }

// A document whose int32 size says `more` bytes more than it holds.
inline std::string oversized(std::string doc, std::int32_t more) {
    std::int32_t size = 0;
    std::memcpy(&size, doc.data(), 4);
    return le(size + more) + doc.substr(4);
}

// The header, with `length` in place of the true length when given, then `rest`.
inline std::string message(std::int32_t opcode, const std::string& rest, std::optional<std::int32_t> length = {}) {
    return le(length.value_or(static_cast<std::int32_t>(16 + rest.size()))) + le(0) + le(0) + le(opcode) + rest;
}
inline std::string op_msg(std::uint32_t flags, const std::string& sections, std::optional<std::int32_t> length = {}) {
    return message(kOpMsg, le(static_cast<std::int32_t>(flags)) + sections, length);
}
inline std::string body(const std::string& doc) { return '\0' + doc; }
inline std::string sequence(const std::string& docs, std::optional<std::int32_t> size = {}) {
    const std::string id = "documents";
    return '\x01' + le(size.value_or(static_cast<std::int32_t>(4 + id.size() + 1 + docs.size()))) + id + '\0' + docs;
}
// An OP_REPLY's fixed fields (flags, cursor id, starting from, number returned), then `docs`.
inline std::string op_reply(const std::string& docs, std::int32_t returned = 1) {
    return message(kOpReply, le(0) + std::string(8, '\0') + le(0) + le(returned) + docs);
}
// An OP_COMPRESSED of an OP_MSG: `declared` uncompressed bytes, then the payload.
inline std::string op_compressed(std::int32_t declared, std::uint8_t compressor, const std::string& payload) {
    return message(kOpCompressed, le(kOpMsg) + le(declared) + static_cast<char>(compressor) + payload);
}
// What an OP_MSG of `sections` is after its header.
inline std::string msg_payload(const std::string& sections) { return le(0) + sections; }

}  // namespace qdb::test::wire
