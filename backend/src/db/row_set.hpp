#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/json.hpp"

namespace qdb {

// Appends a JSON document given as text in compact form, as dump_json would
// write its parsed value, without building it as a tree. False (and nothing
// appended) when the text is not JSON.
bool append_json_document(std::string& out, std::string_view text);

// Result rows held as JSON text, written value by value as a driver reads
// them: a large result never becomes a tree of millions of small values,
// and the answer to the page is this text as it stands.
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
    bool add_document(std::string_view text);
    // A string whose characters the caller writes into the returned buffer
    // itself, between the quotes: only characters that need no escaping.
    std::string& begin_plain_string();
    void end_plain_string() { m_text += '"'; }
    // A value the caller writes itself into the returned text as compact JSON
    // (a converter that writes documents as it walks them, a number whose
    // digits no double holds).
    std::string& begin_value() {
        separate();
        return m_text;
    }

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

    // The rows joined by commas, without the enclosing brackets.
    const std::string& text() const { return m_text; }
    std::string take_text() { return std::exchange(m_text, {}); }

    friend bool operator==(const RowSet& a, const RowSet& b) { return a.m_text == b.m_text; }

private:
    void make_room();
    void separate() {
        if (!m_first_value) m_text += ',';
        m_first_value = false;
    }

    std::string m_text;
    std::vector<std::size_t> m_ends;  // where each row's text ends
    bool m_first_value = true;
};

// Lets Json(rows) and comparisons with vectors of rows work in callers and tests.
void to_json(Json& out, const RowSet& rows);
bool operator==(const RowSet& rows, const std::vector<Json>& expected);

}  // namespace qdb
