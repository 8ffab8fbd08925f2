// The columns and rows of a batch of documents.
#include <algorithm>
#include <deque>
#include <string_view>
#include <unordered_map>

#include "db/mongo/mongo_convert.hpp"

namespace qdb::mongo {

namespace {

constexpr std::string_view kAbsent = R"({"$undefined":true})";
constexpr std::size_t kPiece = 4 * 1024 * 1024;

std::string_view key_of(const bson_iter_t& iter) {
    return {bson_iter_key(&iter), bson_iter_key_len(&iter)};
}

}  // namespace

void DocumentBatch::push(const bson_t& doc) {
    if (m_pieces.empty() || m_pieces.back().capacity() - m_pieces.back().size() < doc.len) {
        m_pieces.emplace_back().reserve(std::max<std::size_t>(kPiece, doc.len));
        m_piece_bytes.push_back(0);
    }
    std::string& piece = m_pieces.back();
    m_piece_bytes.back() += doc.len;
    m_spans.push_back({m_pieces.size() - 1, piece.size(), doc.len});
    piece.append(reinterpret_cast<const char*>(bson_get_data(&doc)), doc.len);
    m_bytes += doc.len;
}

void DocumentBatch::view(std::size_t i, bson_t* doc) const {
    const Span& span = m_spans.at(i);
    bson_init_static(doc, reinterpret_cast<const std::uint8_t*>(m_pieces[span.piece].data()) + span.offset,
                     span.length);
}

void DocumentBatch::release_before(std::size_t i) {
    const std::size_t keep = i < m_spans.size() ? m_spans[i].piece : m_pieces.size();
    for (; m_released < keep; ++m_released) {
        std::string().swap(m_pieces[m_released]);
        m_bytes -= m_piece_bytes[m_released];
    }
}

std::vector<ColumnInfo> columns_from_documents(const DocumentBatch& docs) {
    std::deque<std::string> names;  // stable, for the views the index keeps
    std::vector<bson_type_t> types;
    std::unordered_map<std::string_view, std::size_t> index;
    for (std::size_t d = 0; d < docs.size(); ++d) {
        bson_t doc;
        docs.view(d, &doc);
        bson_iter_t field;
        if (!bson_iter_init(&field, &doc)) continue;
        // Documents of one collection mostly share their field order: try the
        // column after the last one met before hashing the name.
        std::size_t next = 0;
        while (bson_iter_next(&field)) {
            const std::string_view key = key_of(field);
            std::size_t at;
            if (next < names.size() && names[next] == key) {
                at = next;
            } else if (const auto found = index.find(key); found != index.end()) {
                at = found->second;
            } else {
                at = names.size();
                names.emplace_back(key);
                types.push_back(bson_iter_type(&field));
                index.emplace(names.back(), at);
            }
            if (types[at] == BSON_TYPE_NULL) types[at] = bson_iter_type(&field);
            next = at + 1;
        }
    }
    std::vector<ColumnInfo> columns;
    columns.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        columns.push_back({names[i], bson_type_name(types[i]), true, names[i] == "_id"});
    return columns;
}

RowWriter::RowWriter(const std::vector<ColumnInfo>& columns)
    : m_columns(columns), m_slots(columns.size()), m_present(columns.size()) {
    for (std::size_t i = 0; i < columns.size(); ++i) m_index.emplace(columns[i].name, i);
}

void RowWriter::append(RowSet& rows, const bson_t& doc) {
    // Each field is put in its column's slot, then the cells are written in column order.
    std::fill(m_present.begin(), m_present.end(), false);
    bson_iter_t field;
    if (bson_iter_init(&field, &doc)) {
        std::size_t next = 0;
        while (bson_iter_next(&field)) {
            const std::string_view key = key_of(field);
            std::size_t at;
            if (next < m_columns.size() && m_columns[next].name == key) {
                at = next;
            } else if (const auto found = m_index.find(key); found != m_index.end()) {
                at = found->second;
            } else {
                continue;
            }
            next = at + 1;
            if (m_present[at]) continue;  // a repeated name keeps its first value
            m_slots[at].iter = field;
            m_present[at] = true;
        }
    }
    rows.begin_row();
    for (std::size_t i = 0; i < m_columns.size(); ++i) {
        std::string& out = rows.begin_value();
        if (m_present[i])
            append_bson_json(out, m_slots[i].iter);
        else
            out += kAbsent;
    }
    rows.end_row();
}

}  // namespace qdb::mongo
