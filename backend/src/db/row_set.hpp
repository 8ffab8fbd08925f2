#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/json.hpp"

namespace qdb {

// Appends a JSON document given as text in compact form, as dump_json would
// write its parsed value, without building it as a tree. False (and nothing
// appended) when the text is not JSON. With exact_numbers, numbers other
// than 64-bit integers keep their text (a double would round them).
bool append_json_document(std::string& out, std::string_view text, bool exact_numbers = false);
// The same with exact numbers for the forms whose compact text is the
// document's own bytes, in one pass; false (nothing appended) for any other
// text, valid JSON or not, which append_json_document then reads.
bool copy_compact_document(std::string& out, std::string_view text);
// The same through a pointer with room for text.size() bytes: the end of
// what it wrote, or nullptr.
char* copy_compact_document(char* out, std::string_view text);

// Result rows held as JSON text, written value by value as a driver reads
// them: a large result never becomes a tree of millions of small values,
// and the answer to the page is this text as it stands. The text is kept in
// pieces of a few MiB that are never copied to grow; a row lies within one
// piece, and the pieces go to the hosts as they are.
class RowSet {
public:
    RowSet() = default;
    RowSet(std::initializer_list<Json> rows);

    // Writing: begin_row, one add per value in column order, end_row.
    void begin_row();
    void end_row();
    void add_null();
    void add_bool(bool value);
    void add_int(std::int64_t value);
    void add_uint(std::uint64_t value);
    void add_double(double value);
    void add_string(std::string_view text);
    void add_json(const Json& value);
    // A JSON document given as text; false (nothing written) when it is not JSON.
    bool add_document(std::string_view text, bool exact_numbers = false);
    // A string whose characters the caller writes into the returned buffer
    // itself, between the quotes: only characters that need no escaping.
    std::string& begin_plain_string();
    void end_plain_string() { out() += '"'; }
    // A value the caller writes itself into the returned text as compact JSON
    // (a converter that writes documents as it walks them, a number whose
    // digits no double holds).
    std::string& begin_value() {
        separate();
        return out();
    }

    // A row the caller writes itself, its values as compact JSON separated
    // by commas, through the returned pointer, with room for `bound` bytes
    // (at most kRawRowRoom): one resize a row rather than one append a value.
    // end_raw_row takes the end of what was written, or nullptr to drop the row.
    static constexpr std::size_t kRawRowRoom = 16 * 1024 - 4;
    char* begin_raw_row(std::size_t bound);
    void end_raw_row(char* end);

    void push_back(const Json& row);  // one whole row, a JSON array

    std::size_t size() const { return m_ends.size(); }
    bool empty() const { return m_ends.empty(); }

    // Reading back, for callers that look at single values: each row parsed anew.
    Json at(std::size_t row) const;
    Json operator[](std::size_t row) const { return at(row); }
    Json back() const { return at(size() - 1); }

    class const_iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Json;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Json;
        const_iterator(const RowSet* rows, std::size_t at) : m_rows(rows), m_at(at) {}
        Json operator*() const { return m_rows->at(m_at); }
        const_iterator& operator++() { return ++m_at, *this; }
        bool operator==(const const_iterator& other) const { return m_at == other.m_at; }

    private:
        const RowSet* m_rows;
        std::size_t m_at;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

    // The rows joined by commas, without the enclosing brackets: these
    // pieces one after another.
    std::span<const std::string> pieces() const { return m_pieces; }
    // The pieces moved out; the set is empty afterwards.
    TextPieces take_pieces();
    // The pieces joined into one copy, for small results and tests.
    std::string text() const;
    std::size_t text_size() const;

    friend bool operator==(const RowSet& a, const RowSet& b);

private:
    std::string& out() {
        if (m_pieces.empty()) add_piece(0);
        return m_pieces.back();
    }
    void make_room();
    void add_piece(std::size_t room);
    void separate() {
        if (!m_first_value) out() += ',';
        m_first_value = false;
    }

    TextPieces m_pieces;
    std::vector<std::size_t> m_piece_starts;  // where each piece begins in the joined text
    std::vector<std::size_t> m_ends;          // where each row's text ends in the joined text
    bool m_first_value = true;
    std::size_t m_raw_start = 0;  // where the row begin_raw_row opened starts in its piece
};

// Lets Json(rows) and comparisons with vectors of rows work in callers and tests.
void to_json(Json& out, const RowSet& rows);
bool operator==(const RowSet& rows, const std::vector<Json>& expected);

}  // namespace qdb
