#pragma once
// Internal to the MongoDB driver: BSON values to JSON and back, and the
// columns and rows of a batch of documents.

#include <bson/bson.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <vector>

#include "db/json.hpp"
#include "db/records.hpp"

namespace qdb::mongo {

// Owns one bson_t made by bson_new (a move-only handle; a std::unique_ptr
// of bson_t would drop the type's alignment attribute with a warning).
class Bson {
public:
    Bson() = default;
    explicit Bson(bson_t* doc) noexcept : m_doc(doc) {}
    Bson(Bson&& other) noexcept : m_doc(std::exchange(other.m_doc, nullptr)) {}
    Bson& operator=(Bson&& other) noexcept {
        if (this != &other) reset(std::exchange(other.m_doc, nullptr));
        return *this;
    }
    ~Bson() { reset(); }

    bson_t* get() const noexcept { return m_doc; }
    bson_t& operator*() const noexcept { return *m_doc; }
    explicit operator bool() const noexcept { return m_doc != nullptr; }
    void reset(bson_t* doc = nullptr) noexcept {
        if (m_doc) bson_destroy(m_doc);
        m_doc = doc;
    }

private:
    bson_t* m_doc = nullptr;
};

Bson new_bson();

// JSON to BSON. Integers that fit become Int64, larger ones and fractions
// Double; the one-member objects {"$oid": hex}, {"$date": RFC 3339} and
// {"$numberDecimal": text} become their kinds when their text parses, at
// any depth; every other object becomes a document. A field name holding a
// NUL byte cannot be a BSON key and is refused (InvalidInput).
void append_json_as_bson(bson_t* doc, std::string_view key, const Json& value);
Bson json_object_to_bson_document(const Json& object);
// The document that a JSON value converts to; none when it converts to
// another kind (not an object, or one of the three one-member forms).
std::optional<Bson> json_to_bson_document(const Json& value);

// One of the three one-member objects that convert to another kind.
bool is_extended_form(const Json& value);

// `object` converted as above, except that where a member's value equals
// the JSON form of the stored document's field of that name (at any depth
// of documents and arrays), the stored value is written unchanged: kinds
// that JSON shows in forms that do not convert back (Int32, binary, NaN,
// timestamps...) survive an edit of the fields around them. "_id" is left
// out when `without_id`.
Bson json_object_keeping_stored(const Json& object, const bson_t& stored, bool without_id);

// BSON to JSON, written as compact JSON text straight into `out`: ObjectId,
// dates and decimals as {"$oid"}, {"$date"}, {"$numberDecimal"}; doubles that
// are not finite as null; kinds that JSON cannot hold as their debug text.
void append_bson_json(std::string& out, const bson_iter_t& value);
void append_bson_document_json(std::string& out, const bson_t& doc);
Json bson_to_json(const bson_iter_t& value);
Json bson_document_to_json_object(const bson_t& doc);

// The text under "$date": RFC 3339 in UTC for the years 0 to 9999, the
// date, time and offset separated by blanks for the years -9999 to -1, the
// milliseconds since 1970 beyond.
std::string bson_date_text(std::int64_t ms);
// The text that names a value's kind in column lists ("Int32", "Unknown"...).
const char* bson_type_name(bson_type_t type);

// Documents read from a cursor, kept as their bytes one after another in
// pieces of a few MiB that never move once written, so that the batch grows
// without copies and can be freed from the front while rows are written.
class DocumentBatch {
public:
    void push(const bson_t& doc);
    std::size_t size() const { return m_spans.size(); }
    bool empty() const { return m_spans.empty(); }
    // The bytes of the documents pushed and not released.
    std::size_t bytes() const { return m_bytes; }
    // Lets `doc` read document `i` in place; valid while the batch lives
    // and `i` is not released.
    void view(std::size_t i, bson_t* doc) const;
    // Frees the pieces that hold only documents before `i`.
    void release_before(std::size_t i);

private:
    struct Span {
        std::size_t piece;
        std::size_t offset;
        std::uint32_t length;
    };
    std::vector<std::string> m_pieces;
    std::vector<Span> m_spans;
    std::size_t m_bytes = 0;
    std::size_t m_released = 0;  // pieces freed from the front
    std::vector<std::size_t> m_piece_bytes;
};

// The columns of a batch: field names in the order first met, typed by the
// first value that is not null; "_id" is the key, every column nullable.
std::vector<ColumnInfo> columns_from_documents(const DocumentBatch& docs);
// Writes rows over those columns, one per document; a field the document
// lacks is {"$undefined": true}. Made once per batch.
class RowWriter {
public:
    explicit RowWriter(const std::vector<ColumnInfo>& columns);
    void append(RowSet& rows, const bson_t& doc);

private:
    const std::vector<ColumnInfo>& m_columns;
    std::unordered_map<std::string_view, std::size_t> m_index;
    // bson_iter_t's 128-byte alignment sits on the typedef, so its size (80)
    // is not padded to it: in a vector of bare iterators every one after the
    // first is misaligned. A struct around it rounds the size up.
    struct Slot {
        bson_iter_t iter;
    };
    std::vector<Slot> m_slots;
    std::vector<bool> m_present;
};

}  // namespace qdb::mongo
