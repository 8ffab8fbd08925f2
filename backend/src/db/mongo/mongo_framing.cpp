// A reply is walked as its bytes arrive, in whatever pieces they come: it
// must answer the oldest request still waiting, in the kind that request
// asks for; each size it declares must end within what holds it (the
// message, the sections, a document sequence), so that libmongoc, which
// reads the whole message only once it is in, never meets a size that points
// past its buffer; and each document is checked whole before it is passed on.
#include "db/mongo/mongo_framing.hpp"

#include <bson/bson.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace qdb::mongo {

namespace {

// Follows both directions of a MongoDB connection. RequestLog reads the outgoing bytes and queues
// an entry for each request that expects an answer; ReplyFraming checks incoming bytes against the
// front entry and removes it when its last reply is complete. ReplyFraming is a state machine:
// take() hands bytes to a reader chosen by m_step, and each completed field leads to a handler
// that checks it and sets the next step. Requests must therefore be logged before their replies
// are taken. A failure is final: the error text stays and later bytes are not read.
constexpr std::int32_t kOpReply = 1, kOpQuery = 2004, kOpCompressed = 2012, kOpMsg = 2013;
constexpr std::int64_t kHeaderBytes = 16;
constexpr std::uint32_t kChecksumPresent = 1u << 0;
constexpr std::uint32_t kMoreToCome = 1u << 1;
constexpr std::uint32_t kExhaustAllowed = 1u << 16;
// Of a request, enough to read its command's name.
constexpr std::size_t kRequestHeadBytes = 256;
// A document buffer larger than this is let go once its document is checked.
constexpr std::size_t kKeptBufferBytes = 1024 * 1024;
// Bits 0 to 15 are required: a reader that does not know one refuses the
// message. Known: checksumPresent and moreToCome; the others (exhaustAllowed
// among them) may be passed over.
constexpr std::uint32_t kRequiredBits = 0xffffu;
constexpr std::uint32_t kKnownRequired = (1u << 0) | (1u << 1);
constexpr int kMostSections = 2;  // the room libmongoc 1.23 has for them
// The four size bytes and the closing zero byte of an empty document.
constexpr std::int32_t kLeastDocument = 5;

std::string bytes(std::int64_t n) { return std::to_string(n) + " bytes"; }

std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// Copied rather than cast, because `at` may be unaligned; the wire order is little-endian on every
// host. The caller must make sure that four bytes are there.
std::int32_t le_i32(const char* at) {
    std::uint32_t value = 0;
    std::memcpy(&value, at, sizeof value);
    return static_cast<std::int32_t>(BSON_UINT32_FROM_LE(value));
}

const char* opcode_name(std::int32_t opcode) {
    switch (opcode) {
        case kOpReply: return "OP_REPLY";
        case kOpQuery: return "OP_QUERY";
        case kOpCompressed: return "OP_COMPRESSED";
        case kOpMsg: return "OP_MSG";
        default: return "another opcode";
    }
}

// The first key of the command document at `at` in `head`, as far as it goes.
std::string first_key(const std::string& head, std::size_t at) {
    at += 4 + 1;  // the document's size, the first element's type
    // A head cut off before the key gives an empty name, and one cut off within it gives the part
    // that is there.
    if (at >= head.size()) return {};
    const std::size_t end = head.find('\0', at);
    return head.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

// m_pos counts the bytes of the current message and m_head_bytes stays 0 until its header is in. A
// message of 1000 bytes is gathered up to 16, then up to 256, and its other 744 bytes are only
// counted; one of 60 bytes is gathered whole. A call may end anywhere or span several messages.
void RequestLog::take(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
        if (m_pos < 16 || m_head.size() < m_head_bytes) {
            const std::size_t want = m_pos < 16 ? 16 - m_head.size() : m_head_bytes - m_head.size();
            const std::size_t used = std::min(n, want);
            m_head.append(reinterpret_cast<const char*>(data), used);
            m_pos += static_cast<std::int64_t>(used);
            data += used;
            n -= used;
            if (m_pos == 16 && m_head_bytes == 0) {
                // A declared length below 16 is raised to the header already consumed, so m_len -
                // m_pos cannot go negative and the message still comes to an end.
                m_len = std::max<std::int64_t>(le_i32(m_head.data()), 16);
                m_head_bytes = static_cast<std::size_t>(std::min<std::int64_t>(m_len, kRequestHeadBytes));
            }
            // Reached once per message, since m_head grows no further. A message of exactly 16
            // bytes gets here in the same pass that read its length.
            if (m_head_bytes != 0 && m_head.size() == m_head_bytes) on_head();
        } else {
            // Stops at the end of this message; what remains of `data` belongs to the next one.
            const auto used =
                static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), m_len - m_pos));
            m_pos += static_cast<std::int64_t>(used);
            data += used;
            n -= used;
        }
        if (m_pos == m_len && m_head_bytes != 0) {
            m_head.clear();
            m_head_bytes = 0;
            m_pos = 0;
            m_len = 0;
        }
    }
}

// What libmongoc writes is a request; one that asks for no answer is not kept.
void RequestLog::on_head() {
    SentRequest request;
    request.id = le_i32(m_head.data() + 4);
    request.opcode = le_i32(m_head.data() + 12);
    // 21 bytes are the header, the four flag bytes and the first section's kind.
    if (request.opcode == kOpMsg && m_head.size() >= 21) {
        const auto flags = static_cast<std::uint32_t>(le_i32(m_head.data() + 16));
        if ((flags & kMoreToCome) != 0) return;
        request.exhaust = (flags & kExhaustAllowed) != 0;
        // Kind 0 is a body, whose first key is the command's name. With another kind first, the
        // name stays empty.
        if (m_head[20] == 0) request.command = first_key(m_head, 21);
    } else if (request.opcode == kOpQuery && m_head.size() > 20) {
        const std::size_t end = m_head.find('\0', 20);  // after the collection's name
        // Past the name's NUL lie two 32-bit counts, to skip and to return, hence 1 + 8.
        if (end != std::string::npos) request.command = first_key(m_head, end + 1 + 8);
    }
    m_awaiting.push_back(std::move(request));
}

// Returns false from the first failure onwards. A message, a field or a document may be split at
// any byte between calls.
bool ReplyFraming::take(const std::uint8_t* data, std::size_t n) {
    if (n == 0) return m_step != Step::Failed;
    // Bytes that start where the last ones ended extend the same run. Anything else starts a new
    // run, and a document still being walked in place must be copied out before the old pointer is
    // replaced.
    if (data != m_run_end) {
        keep_document();
        m_run = data;
        // A position in the whole stream: m_base adds up the finished messages, m_pos is the
        // offset in the current one.
        m_run_at = m_base + m_pos;
    }
    // Set only after keep_document(), which needs the old end to know how much to copy.
    m_run_end = data + n;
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

// Collects a field of m_need bytes in m_field. A 12-byte header arriving as 5 and 7 bytes leaves
// m_have at 5, then reaches 12 and calls on_field().
std::size_t ReplyFraming::gather(const std::uint8_t* data, std::size_t n) {
    const std::size_t used = std::min(n, m_need - m_have);
    std::memcpy(m_field.data() + m_have, data, used);
    m_have += used;
    m_pos += static_cast<std::int64_t>(used);
    if (m_have == m_need) {
        // Cleared before the handler runs, as the handler sets up the next field.
        m_have = 0;
        on_field();
    }
    return used;
}

// Passes over the rest of a document up to m_doc_end and checks it once the last byte is in. Bytes
// are appended to m_doc only if the document is being copied.
std::size_t ReplyFraming::skip_document(const std::uint8_t* data, std::size_t n) {
    const auto used = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), m_doc_end - m_pos));
    if (m_doc_copied) m_doc.append(reinterpret_cast<const char*>(data), used);
    m_pos += static_cast<std::int64_t>(used);
    if (m_pos == m_doc_end) {
        // In place, the start is found from stream positions: with m_base 1000, m_doc_start 21 and
        // m_run_at 1000, the document begins at m_run + 21.
        const auto len = static_cast<std::size_t>(m_doc_end - m_doc_start);
        if (m_doc_copied)
            check_document(reinterpret_cast<const std::uint8_t*>(m_doc.data()), len);
        else
            check_document(m_run + (m_base + m_doc_start - m_run_at), len);
        // after_document() would set a new step and so wipe out the failure.
        if (m_step == Step::Failed) return used;
        after_document();
    }
    return used;
}

// The document whose size was just read: walked in place if it all comes in
// this run of bytes, gathered if not.
void ReplyFraming::begin_document() {
    m_step = Step::DocumentRest;
    // The size field must itself have begun in this run. If it began in an earlier one, its four
    // bytes exist only in m_field, and the copy starts with them.
    if (m_run && m_base + m_doc_start >= m_run_at) {
        m_doc_copied = false;
        return;
    }
    m_doc.assign(reinterpret_cast<const char*>(m_field.data()), 4);
    m_doc_copied = true;
}

// The run's bytes stay where they are only while the read lasts.
void ReplyFraming::keep_document() {
    // Only a document under way and not yet copied depends on the run's memory.
    if (m_run && m_step == Step::DocumentRest && !m_doc_copied) {
        const std::uint8_t* start = m_run + (m_base + m_doc_start - m_run_at);
        m_doc.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(m_run_end - start));
        m_doc_copied = true;
    }
    m_run = nullptr;
    m_run_end = nullptr;
}

// A document whose walk stops early would lose what follows the fault, or
// meet one of libbson's assertions; libmongoc takes the first for granted.
void ReplyFraming::check_document(const std::uint8_t* data, std::size_t len) {
    // Soundness comes first, because the checks below walk the same bytes.
    const std::string unsound = m_check.fault(data, len);
    if (!unsound.empty()) return fail("a document that is not sound BSON: " + unsound);
    // Only the command's answer gets the further checks: the body of an OP_MSG or the first
    // document of an OP_REPLY. Documents of a sequence are checked for soundness alone.
    const bool answer = m_within == Within::Body || (m_within == Within::Reply && m_docs == 1);
    if (answer) {
        // The queue cannot be empty here: the length step refuses that, and only finish() removes
        // an entry.
        const SentRequest& request = m_requests.awaiting().front();
        std::string fault = reply_field_fault(request.command, data, len);
        // fail() prefixes the text as a malformed reply, while refuse() reports it as it stands.
        if (!fault.empty()) return fail(fault);
        fault = scram_count_fault(request.command, data, len, m_log_in_bound);
        if (!fault.empty()) return refuse(fault);
        bson_t doc;
        bson_iter_t iter;
        // The server's limit is read from the first reply only, since finish() clears m_first. A
        // missing, differently typed or non-positive value leaves m_max as it was.
        if (m_first && bson_init_static(&doc, data, len) && bson_iter_init_find(&iter, &doc, "maxMessageSizeBytes") &&
            BSON_ITER_HOLDS_INT32(&iter) && bson_iter_int32(&iter) > 0)
            m_max = bson_iter_int32(&iter);
    }
    if (!m_doc_copied) return;
    m_doc_copied = false;
    // clear() keeps the capacity for the next document; swapping with an empty string gives a
    // large buffer back.
    if (m_doc.capacity() > kKeptBufferBytes)
        std::string().swap(m_doc);
    else
        m_doc.clear();
}

// Skips the sequence's identifier, which has no declared length, by looking for its NUL. The
// search stops at the section's end or the end of the data, whichever comes first, and resumes
// with the next bytes.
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

// Checks that the next field fits before waiting for it. With m_pos 28 and `end` 30, a field of 4
// bytes would reach 32 and is refused. Callers that have already made sure of the room pass an
// empty text.
void ReplyFraming::expect(Step step, std::size_t bytes, std::int64_t end, const char* short_text) {
    if (m_pos + static_cast<std::int64_t>(bytes) > end) return fail(short_text);
    m_step = step;
    m_need = bytes;
}

void ReplyFraming::fail(const std::string& detail) { refuse("Malformed reply from the server: " + detail); }

// The Failed step is what stops the loop in take().
void ReplyFraming::refuse(const std::string& text) {
    m_error = text;
    m_step = Step::Failed;
}

// m_step still names the field just filled, and the handler must replace it before more bytes are
// read.
void ReplyFraming::on_field() {
    switch (m_step) {
        case Step::Length: {
            if (m_requests.awaiting().empty()) return fail("bytes that no request asked for");
            const std::int32_t length = field_i32(0);
            // The length is signed, so a negative one is caught here too.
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
        // These steps do not wait for a field of fixed size, so gather() has nothing to report for
        // them.
        case Step::Identifier:
        case Step::DocumentRest:
        case Step::Failed: return;
    }
}

// libmongoc reads a reply as the answer to what it asked last, in the form
// that request's answer has: OP_MSG for OP_MSG, OP_REPLY for OP_QUERY.
void ReplyFraming::on_header() {
    const SentRequest& request = m_requests.awaiting().front();
    const std::int32_t id = field_i32(0);
    const std::int32_t response_to = field_i32(4);
    const std::int32_t opcode = field_i32(8);
    // In a stream each reply answers the one before it. If request 7 gets reply 50 with more to
    // come, the next must name 50, not 7.
    const std::int32_t asked = m_streaming ? m_reply_id : request.id;
    if (response_to != asked)
        return fail("a reply to request " + std::to_string(response_to) + " where " + std::to_string(asked) +
                    " awaits its answer");
    // Stored only after the comparison, which needs the previous reply's id.
    m_reply_id = id;
    // None is negotiated: the connection asks for no compression.
    if (opcode == kOpCompressed) return fail("an OP_COMPRESSED reply, though no compression was asked for");
    if (opcode != kOpMsg && opcode != kOpReply) return fail("opcode " + std::to_string(opcode) + ", which is no reply");
    const std::int32_t answer = request.opcode == kOpQuery ? kOpReply : kOpMsg;
    if (opcode != answer)
        return fail(std::string("an ") + opcode_name(opcode) + " answering an " + opcode_name(request.opcode));
    return opcode == kOpMsg ? begin_msg() : begin_reply();
}

void ReplyFraming::begin_msg() { expect(Step::MsgFlags, 4, m_len, "an OP_MSG shorter than its flag bits"); }

void ReplyFraming::begin_reply() {
    expect(Step::ReplyHeader, 20, m_len, "an OP_REPLY shorter than its 20-byte header");
}

void ReplyFraming::on_msg_flags() {
    const auto flags = static_cast<std::uint32_t>(field_i32(0));
    // Example: 0x00010002 passes, as bit 16 is optional and bit 1 is known; 0x00000004 is refused.
    if ((flags & kRequiredBits & ~kKnownRequired) != 0)
        return fail("OP_MSG flag bits " + hex(flags) + ", with a required bit this client does not know");
    m_checksum = (flags & kChecksumPresent) != 0;
    m_more = (flags & kMoreToCome) != 0;
    // Without this a server could keep the request at the front of the queue and go on answering
    // it.
    if (m_more && !m_requests.awaiting().front().exhaust)
        return fail("a reply announcing more to come, to a request that asked for one answer");
    // Sections end before the checksum: a message of 100 bytes that has one ends its sections at
    // 96.
    m_body_end = m_len - (m_checksum ? 4 : 0);
    m_sections = 0;
    // m_pos is 20 here. A length of 22 with a checksum puts the end at 18, which leaves no room
    // even for the flag bits already read.
    if (m_body_end < m_pos) return fail("an OP_MSG with no room for the checksum its flag bits announce");
    if (m_body_end == m_pos) return fail("an OP_MSG with no body section");
    next_section();
}

// Called after the flag bits and after each section. Sections go on up to m_body_end, then comes
// the checksum if announced, and otherwise the message is complete.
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
    // A BSON size counts its own four bytes, so the document starts before them. With the size at
    // offset 21 and a value of 30, it ends at 51.
    m_doc_start = m_pos - 4;
    if (size < kLeastDocument) return fail("a document of " + bytes(size) + ", under the least of 5");
    const std::int64_t end = m_doc_start + size;
    if (end > m_body_end) {
        // Both cases fail; the split only tells a body that runs into the checksum from one that
        // leaves the message.
        if (m_checksum && end <= m_len)
            return fail("a body section of " + bytes(size) + " that leaves no room for the checksum");
        return fail("a body section of " + bytes(size) + ", past the end of the message (" + bytes(m_len) + ")");
    }
    m_doc_end = end;
    m_within = Within::Body;
    begin_document();
}

void ReplyFraming::on_sequence_size() {
    const std::int32_t size = field_i32(0);
    const std::int64_t start = m_pos - 4;
    // Its own four size bytes and the NUL of an empty identifier make 5.
    if (size < 5) return fail("a document sequence of " + bytes(size) + ", too short for its identifier");
    if (start + size > m_body_end)
        return fail("a document sequence of " + bytes(size) + ", past the end of the message (" + bytes(m_len) + ")");
    m_section_end = start + size;
    // Set directly rather than through expect(), because the identifier's length is not known
    // beforehand.
    m_step = Step::Identifier;
}

void ReplyFraming::next_sequence_doc() {
    // Reached after the identifier and after each document, so a sequence without documents is
    // accepted.
    if (m_pos == m_section_end) return next_section();
    expect(Step::SequenceDocSize, 4, m_section_end, "a document cut short by the end of its document sequence");
}

void ReplyFraming::on_sequence_doc_size() {
    const std::int32_t size = field_i32(0);
    m_doc_start = m_pos - 4;
    if (size < kLeastDocument) return fail("a document of " + bytes(size) + ", under the least of 5");
    // The bound is the section, not the message: a document may not reach beyond its own sequence.
    if (m_doc_start + size > m_section_end)
        return fail("a document of " + bytes(size) + ", past the end of its document sequence");
    m_doc_end = m_doc_start + size;
    m_within = Within::Sequence;
    begin_document();
}

void ReplyFraming::on_reply_header() {
    const std::int32_t returned = field_i32(16);  // after responseFlags, cursorID and startingFrom
    if (returned < 0) return fail("an OP_REPLY of " + std::to_string(returned) + " documents");
    m_returned = returned;
    m_docs = 0;
    // An OP_REPLY announces nothing further, so finish() will take its request off the queue.
    m_more = false;
    next_reply_doc();
}

// The announced count and the message length must run out together; either one ending first is a
// failure.
void ReplyFraming::next_reply_doc() {
    if (m_pos == m_len) {
        if (m_docs != m_returned)
            return fail("an OP_REPLY announcing " + std::to_string(m_returned) + " documents and holding " +
                        std::to_string(m_docs));
        return finish();
    }
    if (m_docs == m_returned)
        return fail("an OP_REPLY holding more than the " + std::to_string(m_returned) + " documents it announces");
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
    // Counted before the walk, so that check_document() sees 1 for the first document.
    ++m_docs;
    begin_document();
}

// Resumes the container that held the document, which decides whether another document, another
// section or the end comes next.
void ReplyFraming::after_document() {
    switch (m_within) {
        case Within::Body: return next_section();
        case Within::Sequence: return next_sequence_doc();
        case Within::Reply: return next_reply_doc();
    }
}

// A reply checked to its last byte answers its request, unless more are to come.
void ReplyFraming::finish() {
    // While more is to come, the request stays at the front and on_header() compares with
    // m_reply_id instead.
    m_streaming = m_more;
    if (!m_more) m_requests.awaiting().pop_front();
    ++m_replies;
    m_first = false;
    m_more = false;
    m_checksum = false;
    m_sections = 0;
    // m_pos equals m_len at this point, so moving the length into m_base keeps their sum unchanged
    // and positions in the current run stay valid. It must happen before m_len is cleared.
    m_base += m_len;
    m_pos = 0;
    m_len = 0;
    m_step = Step::Length;
    // The next four bytes are the length of the following message.
    m_need = 4;
}

}  // namespace qdb::mongo
