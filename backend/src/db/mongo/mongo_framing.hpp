#pragma once
// Internal to the MongoDB driver: what a server sends, checked byte by byte
// as it comes in, before libmongoc reads it. libmongoc 1.23 trusts the sizes
// a reply declares (its sections, documents, compressed payload) and reads
// or writes past its buffer when they do not fit; it reads a reply as the
// answer to whatever it asked last, of whatever kind; and it asserts on
// documents and fields it takes for granted.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace qdb::mongo {

// MongoDB's own default, which stands until a server's handshake names its own.
inline constexpr std::int32_t kDefaultMaxMessageBytes = 48'000'000;

// Every document and array inside a document, at any depth: each size within
// what holds it and ending in its zero byte, each element's type known and
// its value within its document, names and strings ending in their zero
// byte. Kept per connection, so that its stack is reused.
class DocumentCheck {
public:
    // What is wrong with the `len` bytes at `doc`; empty when nothing.
    std::string fault(const std::uint8_t* doc, std::size_t len);

private:
    static constexpr std::size_t kKeptDepth = 1024;
    std::string walk(const std::uint8_t* doc, std::size_t len);
    std::vector<std::uint32_t> m_ends;  // the ends of the documents that hold the one being walked
};

// What in `doc`, the answer to `command`, libmongoc would take for granted
// and does not hold; empty when nothing. The document is sound BSON.
std::string reply_field_fault(std::string_view command, const std::uint8_t* doc, std::size_t len);

// When the log-in answer `doc` to `command` names a SCRAM iteration count
// whose proof would take longer than `bound` here: why it is refused.
std::string scram_count_fault(std::string_view command, const std::uint8_t* doc, std::size_t len,
                              std::chrono::milliseconds bound);
// The most SCRAM iterations whose proof ends within `bound` here.
std::uint64_t scram_iteration_bound(std::chrono::milliseconds bound);

// A request as the connection wrote it: what its answer must be.
struct SentRequest {
    std::int32_t id = 0;
    std::int32_t opcode = 0;
    bool exhaust = false;  // an OP_MSG with exhaustAllowed: its answer may stream
    std::string command;   // the command document's first key
};

// The requests in what a connection writes, in whatever pieces it goes.
class RequestLog {
public:
    void take(const std::uint8_t* data, std::size_t n);
    // The requests that await an answer, oldest first.
    std::deque<SentRequest>& awaiting() { return m_awaiting; }
    const std::deque<SentRequest>& awaiting() const { return m_awaiting; }

private:
    void on_head();

    std::string m_head;  // the start of the message being written
    std::size_t m_head_bytes = 0;
    std::int64_t m_len = 0;
    std::int64_t m_pos = 0;
    std::deque<SentRequest> m_awaiting;
};

class ReplyFraming {
public:
    // `log_in_bound`: how long a log-in's proof may take (scram_count_fault).
    explicit ReplyFraming(std::chrono::milliseconds log_in_bound = std::chrono::seconds(30))
        : m_log_in_bound(log_in_bound) {}
    // The next `n` bytes written to the server.
    void sent(const std::uint8_t* data, std::size_t n) { m_requests.take(data, n); }
    // The next `n` bytes that the server sent. False when they cannot be part
    // of a reply this client reads safely, and for every call after.
    // What it was given is checked where it lies while the read that handed
    // it over lasts, and passed on as it stands.
    bool take(const std::uint8_t* data, std::size_t n);
    // That read returns: the part of a document it held is kept until the rest comes.
    void read_ends() { keep_document(); }
    bool failed() const { return m_step == Step::Failed; }
    // "Malformed reply from the server: ...", or a log-in refused (scram_count_fault).
    const std::string& error() const { return m_error; }
    // How many bytes of the message under way were taken, and the length it declares (0: not yet read).
    std::int64_t message_bytes_taken() const { return m_pos; }
    std::int64_t message_length() const { return m_len; }
    // The request that the reply under way answers, unless it streams; none when none awaits.
    const SentRequest* answering() const {
        if (m_streaming || m_requests.awaiting().empty()) return nullptr;
        return &m_requests.awaiting().front();
    }
    // The handshake's maxMessageSizeBytes, or the default.
    std::int32_t max_message_bytes() const { return m_max; }
    // How many replies were read whole and found sound.
    std::uint64_t replies() const { return m_replies; }
    // The request that the next reply answers, when no reply is under way
    // (nor a stream of them); none otherwise.
    const SentRequest* next_answered() const {
        if (m_step != Step::Length || m_have != 0 || m_streaming || m_requests.awaiting().empty()) return nullptr;
        return &m_requests.awaiting().front();
    }

private:
    enum class Step : std::uint8_t {
        Length, Header,                                   // every message
        MsgFlags, SectionKind, BodySize,                  // OP_MSG
        SequenceSize, Identifier, SequenceDocSize,        // OP_MSG document sequence
        Checksum,
        ReplyHeader, ReplyDocSize,                        // OP_REPLY
        DocumentRest,                                     // a document after its size
        Failed,
    };
    enum class Within : std::uint8_t { Body, Sequence, Reply };  // where a document sits

    std::size_t gather(const std::uint8_t* data, std::size_t n);
    std::size_t skip_document(const std::uint8_t* data, std::size_t n);
    std::size_t scan_identifier(const std::uint8_t* data, std::size_t n);
    void on_field();
    void on_header();
    void on_msg_flags();
    void on_section_kind();
    void on_body_size();
    void on_sequence_size();
    void on_sequence_doc_size();
    void on_reply_header();
    void on_reply_doc_size();
    void begin_msg();
    void begin_reply();
    void next_section();
    void next_sequence_doc();
    void next_reply_doc();
    void after_document();
    void begin_document();
    void keep_document();
    void check_document(const std::uint8_t* doc, std::size_t len);
    void finish();
    // The next field is `bytes` long and must end by `end`; `short_text` when it cannot.
    void expect(Step step, std::size_t bytes, std::int64_t end, const char* short_text);
    void fail(const std::string& detail);
    void refuse(const std::string& text);
    std::int32_t field_i32(std::size_t at) const;

    Step m_step = Step::Length;
    std::array<std::uint8_t, 20> m_field{};
    std::size_t m_need = 4;
    std::size_t m_have = 0;

    // Offsets from the start of the message.
    std::int64_t m_pos = 0;
    std::int64_t m_len = 0;
    std::int64_t m_body_end = 0;     // OP_MSG: where the sections end
    std::int64_t m_section_end = 0;  // a document sequence's end
    std::int64_t m_doc_start = 0;
    std::int64_t m_doc_end = 0;
    Within m_within = Within::Body;
    int m_sections = 0;
    bool m_checksum = false;
    bool m_more = false;              // moreToCome: another reply follows unasked
    std::int32_t m_returned = 0;      // OP_REPLY: the documents it announces
    std::int32_t m_docs = 0;          // ...and those it held
    // Of the document coming in: its bytes so far, when they are not all in the current run.
    std::string m_doc;
    bool m_doc_copied = false;
    DocumentCheck m_check;

    // The bytes taken in the current read, contiguous, where libmongoc reads
    // them: m_run holds stream offset m_run_at (m_base: the current message's).
    const std::uint8_t* m_run = nullptr;
    const std::uint8_t* m_run_end = nullptr;
    std::int64_t m_run_at = 0;
    std::int64_t m_base = 0;

    RequestLog m_requests;
    std::int32_t m_reply_id = 0;
    bool m_streaming = false;         // the last reply had moreToCome: its next one answers it

    // The first reply answers libmongoc's handshake: it names the bound of the later ones.
    bool m_first = true;
    std::int32_t m_max = kDefaultMaxMessageBytes;
    std::uint64_t m_replies = 0;

    std::chrono::milliseconds m_log_in_bound;
    std::string m_error;
};

}  // namespace qdb::mongo
