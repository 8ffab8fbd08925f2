// A reply is walked as its bytes arrive, in whatever pieces they come: each
// size it declares must end within what holds it (the message, the sections,
// a document sequence), so that libmongoc, which reads the whole message only
// once it is in, never meets a size that points past its buffer.
#include "db/mongo/mongo_framing.hpp"

#include <bson/bson.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qdb::mongo {

namespace {

constexpr std::int32_t kOpReply = 1, kOpCompressed = 2012, kOpMsg = 2013;
constexpr std::int64_t kHeaderBytes = 16;
constexpr std::uint32_t kChecksumPresent = 1u << 0;
// Bits 0 to 15 are required: a reader that does not know one refuses the
// message. Known: checksumPresent and moreToCome; the others (exhaustAllowed
// among them) may be passed over.
constexpr std::uint32_t kRequiredBits = 0xffffu;
constexpr std::uint32_t kKnownRequired = (1u << 0) | (1u << 1);
constexpr int kMostSections = 2;  // the room libmongoc 1.23 has for them
constexpr std::int32_t kLeastDocument = 5;
constexpr std::int32_t kMostHelloBytes = 1024 * 1024;

std::string bytes(std::int64_t n) { return std::to_string(n) + " bytes"; }

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

const char* compressor_name(std::uint8_t id) {
    switch (id) {
        case 1: return "snappy";
        case 2: return "zlib";
        case 3: return "zstd";
        default: return nullptr;
    }
}

}  // namespace

bool ReplyFraming::take(const std::uint8_t* data, std::size_t n) {
    while (n > 0 && m_step != Step::Failed) {
        std::size_t used = 0;
        if (m_step == Step::DocumentRest)
            used = skip_document(data, n);
        else if (m_step == Step::Identifier)
            used = scan_identifier(data, n);
        else
            used = gather(data, n);
        data += used;
        n -= used;
    }
    return m_step != Step::Failed;
}

std::size_t ReplyFraming::gather(const std::uint8_t* data, std::size_t n) {
    const std::size_t used = std::min(n, m_need - m_have);
    std::memcpy(m_field.data() + m_have, data, used);
    m_have += used;
    m_pos += static_cast<std::int64_t>(used);
    if (m_have == m_need) {
        m_have = 0;
        on_field();
    }
    return used;
}

std::size_t ReplyFraming::skip_document(const std::uint8_t* data, std::size_t n) {
    const auto used = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), m_doc_end - m_pos));
    if (m_keeping) m_hello.append(reinterpret_cast<const char*>(data), used);
    m_pos += static_cast<std::int64_t>(used);
    if (m_pos == m_doc_end) {
        m_keeping = false;
        if (data[used - 1] != 0) {
            fail("a document that does not end in a zero byte");
            return used;
        }
        after_document();
    }
    return used;
}

std::size_t ReplyFraming::scan_identifier(const std::uint8_t* data, std::size_t n) {
    const auto limit =
        static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), m_section_end - m_pos));
    if (const void* nul = std::memchr(data, 0, limit)) {
        const auto used = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - data) + 1;
        m_pos += static_cast<std::int64_t>(used);
        next_sequence_doc();
        return used;
    }
    m_pos += static_cast<std::int64_t>(limit);
    if (m_pos == m_section_end) fail("a document sequence whose identifier runs past its section");
    return limit;
}

std::int32_t ReplyFraming::field_i32(std::size_t at) const {
    std::uint32_t value = 0;
    std::memcpy(&value, m_field.data() + at, sizeof value);
    return static_cast<std::int32_t>(BSON_UINT32_FROM_LE(value));
}

void ReplyFraming::expect(Step step, std::size_t bytes, std::int64_t end, const char* short_text) {
    if (m_pos + static_cast<std::int64_t>(bytes) > end) return fail(short_text);
    m_step = step;
    m_need = bytes;
}

void ReplyFraming::fail(const std::string& detail) {
    m_error = "Malformed reply from the server: " + detail;
    m_step = Step::Failed;
}

void ReplyFraming::on_field() {
    switch (m_step) {
        case Step::Length: {
            const std::int32_t length = field_i32(0);
            if (length < kHeaderBytes)
                return fail("a message length of " + bytes(length) + ", shorter than its 16-byte header");
            if (length > m_max)
                return fail("a message length of " + bytes(length) + ", over the server's maxMessageSizeBytes of " +
                            std::to_string(m_max));
            m_len = length;
            return expect(Step::Header, 12, m_len, "");
        }
        case Step::Header: return on_header();
        case Step::MsgFlags: return on_msg_flags();
        case Step::SectionKind: return on_section_kind();
        case Step::BodySize: return on_body_size();
        case Step::SequenceSize: return on_sequence_size();
        case Step::SequenceDocSize: return on_sequence_doc_size();
        // libmongoc 1.23 takes the checksum for one more section and reads past the message.
        case Step::Checksum: return fail("an OP_MSG with a checksum, which this client cannot read");
        case Step::ReplyHeader: return on_reply_header();
        case Step::ReplyDocSize: return on_reply_doc_size();
        case Step::CompressedHeader: return on_compressed_header();
        case Step::Identifier:
        case Step::DocumentRest:
        case Step::Failed: return;
    }
}

void ReplyFraming::on_header() {
    const std::int32_t opcode = field_i32(8);  // after requestID and responseTo
    switch (opcode) {
        case kOpMsg: return begin_msg();
        case kOpReply: return begin_reply();
        case kOpCompressed:
            return expect(Step::CompressedHeader, 9, m_len, "an OP_COMPRESSED shorter than its 9-byte header");
        default: return fail("opcode " + std::to_string(opcode) + ", which is no reply");
    }
}

void ReplyFraming::begin_msg() { expect(Step::MsgFlags, 4, m_len, "an OP_MSG shorter than its flag bits"); }

void ReplyFraming::begin_reply() {
    expect(Step::ReplyHeader, 20, m_len, "an OP_REPLY shorter than its 20-byte header");
}

void ReplyFraming::on_msg_flags() {
    const auto flags = static_cast<std::uint32_t>(field_i32(0));
    if ((flags & kRequiredBits & ~kKnownRequired) != 0)
        return fail("OP_MSG flag bits " + hex(flags) + ", with a required bit this client does not know");
    m_checksum = (flags & kChecksumPresent) != 0;
    m_body_end = m_len - (m_checksum ? 4 : 0);
    m_sections = 0;
    if (m_body_end < m_pos) return fail("an OP_MSG with no room for the checksum its flag bits announce");
    if (m_body_end == m_pos) return fail("an OP_MSG with no body section");
    next_section();
}

void ReplyFraming::next_section() {
    if (m_pos < m_body_end) return expect(Step::SectionKind, 1, m_body_end, "");
    if (m_checksum) return expect(Step::Checksum, 4, m_len, "");
    finish();
}

void ReplyFraming::on_section_kind() {
    const std::uint8_t kind = m_field[0];
    if (kind > 1) return fail("section kind " + std::to_string(kind) + ", which is unknown");
    if (++m_sections > kMostSections)
        return fail("an OP_MSG of more than " + std::to_string(kMostSections) + " sections");
    // libmongoc reads the body from the first section.
    if (kind == 0 && m_sections > 1) return fail("a second body section");
    if (kind == 1 && m_sections == 1) return fail("a document sequence before the body section");
    expect(kind == 0 ? Step::BodySize : Step::SequenceSize, 4, m_body_end,
           "a section cut short by the end of the message");
}

void ReplyFraming::on_body_size() {
    const std::int32_t size = field_i32(0);
    m_doc_start = m_pos - 4;
    if (size < kLeastDocument) return fail("a document of " + bytes(size) + ", under the least of 5");
    const std::int64_t end = m_doc_start + size;
    if (end > m_body_end) {
        if (m_checksum && end <= m_len)
            return fail("a body section of " + bytes(size) + " that leaves no room for the checksum");
        return fail("a body section of " + bytes(size) + ", past the end of the message (" + bytes(m_len) + ")");
    }
    m_doc_end = end;
    m_within = Within::Body;
    if (m_first && size <= kMostHelloBytes) {
        m_keeping = true;
        m_hello.assign(reinterpret_cast<const char*>(m_field.data()), 4);
    }
    m_step = Step::DocumentRest;
}

void ReplyFraming::on_sequence_size() {
    const std::int32_t size = field_i32(0);
    const std::int64_t start = m_pos - 4;
    if (size < 5) return fail("a document sequence of " + bytes(size) + ", too short for its identifier");
    if (start + size > m_body_end)
        return fail("a document sequence of " + bytes(size) + ", past the end of the message (" + bytes(m_len) + ")");
    m_section_end = start + size;
    m_step = Step::Identifier;
}

void ReplyFraming::next_sequence_doc() {
    if (m_pos == m_section_end) return next_section();
    expect(Step::SequenceDocSize, 4, m_section_end, "a document cut short by the end of its document sequence");
}

void ReplyFraming::on_sequence_doc_size() {
    const std::int32_t size = field_i32(0);
    m_doc_start = m_pos - 4;
    if (size < kLeastDocument) return fail("a document of " + bytes(size) + ", under the least of 5");
    if (m_doc_start + size > m_section_end)
        return fail("a document of " + bytes(size) + ", past the end of its document sequence");
    m_doc_end = m_doc_start + size;
    m_within = Within::Sequence;
    m_step = Step::DocumentRest;
}

void ReplyFraming::on_reply_header() {
    const std::int32_t returned = field_i32(16);  // after responseFlags, cursorID and startingFrom
    if (returned < 0) return fail("an OP_REPLY of " + std::to_string(returned) + " documents");
    next_reply_doc();
}

void ReplyFraming::next_reply_doc() {
    if (m_pos == m_len) return finish();
    expect(Step::ReplyDocSize, 4, m_len, "an OP_REPLY document cut short by the end of the message");
}

void ReplyFraming::on_reply_doc_size() {
    const std::int32_t size = field_i32(0);
    m_doc_start = m_pos - 4;
    if (size < kLeastDocument) return fail("a document of " + bytes(size) + ", under the least of 5");
    if (m_doc_start + size > m_len)
        return fail("an OP_REPLY document of " + bytes(size) + ", past the end of the message (" + bytes(m_len) + ")");
    m_doc_end = m_doc_start + size;
    m_within = Within::Reply;
    if (m_first && m_hello.empty() && size <= kMostHelloBytes) {
        m_keeping = true;
        m_hello.assign(reinterpret_cast<const char*>(m_field.data()), 4);
    }
    m_step = Step::DocumentRest;
}

void ReplyFraming::on_compressed_header() {
    const std::int32_t original = field_i32(0);
    const std::int32_t size = field_i32(4);  // uncompressed, less the header
    const std::uint8_t compressor = m_field[8];
    if (original != kOpMsg && original != kOpReply)
        return fail("an OP_COMPRESSED holding opcode " + std::to_string(original));
    if (size < 0) return fail("an OP_COMPRESSED of " + bytes(size) + " uncompressed");
    if (kHeaderBytes + size > m_max)
        return fail("an OP_COMPRESSED of " + bytes(size) +
                    " uncompressed, beyond the server's maxMessageSizeBytes of " + std::to_string(m_max));
    if (compressor == 0) {
        // noop: the payload is the message itself; libmongoc copies it whole
        // into room for `size` bytes, then insists that it was as long.
        const std::int64_t payload = m_len - m_pos;
        if (payload != size)
            return fail("a noop payload of " + bytes(payload) + " for " + bytes(size) + " uncompressed");
        return original == kOpMsg ? begin_msg() : begin_reply();
    }
    // libmongoc aborts when a payload inflates to another size than declared,
    // and reads what it inflated unchecked; the connection asks for no compression.
    if (const char* name = compressor_name(compressor))
        return fail(std::string("a reply compressed with ") + name + ", which this client does not ask for");
    fail("compressor id " + std::to_string(compressor) + ", which is unknown");
}

void ReplyFraming::after_document() {
    switch (m_within) {
        case Within::Body: return next_section();
        case Within::Sequence: return next_sequence_doc();
        case Within::Reply: return next_reply_doc();
    }
}

// A reply checked to its last byte; the handshake's tells the bound of the later ones.
void ReplyFraming::finish() {
    if (m_first && !m_hello.empty()) {
        bson_t hello;
        bson_iter_t iter;
        if (bson_init_static(&hello, reinterpret_cast<const std::uint8_t*>(m_hello.data()), m_hello.size()) &&
            bson_iter_init_find(&iter, &hello, "maxMessageSizeBytes") && BSON_ITER_HOLDS_INT32(&iter) &&
            bson_iter_int32(&iter) > 0)
            m_max = bson_iter_int32(&iter);
        std::string().swap(m_hello);
    }
    m_first = false;
    m_keeping = false;
    m_checksum = false;
    m_sections = 0;
    m_pos = 0;
    m_len = 0;
    m_step = Step::Length;
    m_need = 4;
}

}  // namespace qdb::mongo
