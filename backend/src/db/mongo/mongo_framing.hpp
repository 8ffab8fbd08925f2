#pragma once
// Internal to the MongoDB driver: the framing of what a server sends, checked
// byte by byte as it comes in, before libmongoc reads it. libmongoc 1.23
// trusts the sizes a reply declares (its sections, documents, compressed
// payload) and reads or writes past its buffer when they do not fit.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qdb::mongo {

// MongoDB's own default, which stands until a server's handshake names its own.
inline constexpr std::int32_t kDefaultMaxMessageBytes = 48'000'000;

class ReplyFraming {
public:
    // The next `n` bytes that the server sent. False when they cannot be part
    // of a reply this client reads safely, and for every call after.
    bool take(const std::uint8_t* data, std::size_t n);
    bool failed() const { return m_step == Step::Failed; }
    // "Malformed reply from the server: ...".
    const std::string& error() const { return m_error; }
    // The handshake's maxMessageSizeBytes, or the default.
    std::int32_t max_message_bytes() const { return m_max; }

private:
    enum class Step : std::uint8_t {
        Length, Header,                                   // every message
        MsgFlags, SectionKind, BodySize,                  // OP_MSG
        SequenceSize, Identifier, SequenceDocSize,        // OP_MSG document sequence
        Checksum,
        ReplyHeader, ReplyDocSize,                        // OP_REPLY
        CompressedHeader,                                 // OP_COMPRESSED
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
    void on_compressed_header();
    void begin_msg();
    void begin_reply();
    void next_section();
    void next_sequence_doc();
    void next_reply_doc();
    void after_document();
    void finish();
    // The next field is `bytes` long and must end by `end`; `short_text` when it cannot.
    void expect(Step step, std::size_t bytes, std::int64_t end, const char* short_text);
    void fail(const std::string& detail);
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

    // The first reply answers libmongoc's handshake: its first document is kept.
    bool m_first = true;
    bool m_keeping = false;
    std::string m_hello;
    std::int32_t m_max = kDefaultMaxMessageBytes;

    std::string m_error;
};

}  // namespace qdb::mongo
