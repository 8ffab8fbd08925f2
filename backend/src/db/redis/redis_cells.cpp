// The value cells of key pages, written straight from the reply into the
// answer: a large value is measured before it is written and never copied
// on the way, so that a page can be refused before it outgrows its bound.
#include <algorithm>
#include <limits>

#include "db/redis/redis_json.hpp"
#include "db/redis/redis_session.hpp"
#include "db/row_set.hpp"

namespace qdb::redis {

namespace {

using Kind = RedisReply::Kind;

constexpr char kHex[] = "0123456789abcdef";
// Text that is not UTF-8 is shown in pieces of about this size, each cut
// before an ASCII byte: the replacement of invalid bytes never reaches
// across one, so the pieces read as the whole would.
constexpr std::size_t kLossyPiece = 1 << 20;

// The bytes `c` takes in a JSON string, and in a JSON string written inside one (`twice`).
std::size_t escaped_byte_size(unsigned char c, bool twice) {
    if (c == '"' || c == '\\') return twice ? 4 : 2;
    if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return twice ? 3 : 2;
    if (c < 0x20) return twice ? 7 : 6;
    return 1;
}

// What append_escaped writes of valid UTF-8.
std::size_t escaped_size(std::string_view text, bool twice) {
    std::size_t size = 0;
    for (const char c : text) size += escaped_byte_size(static_cast<unsigned char>(c), twice);
    return size;
}

// Valid UTF-8 as the inside of a JSON string, as append_json_string writes it;
// `twice`: that text in turn as the inside of a JSON string.
void append_escaped(std::string& out, std::string_view text, bool twice) {
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (escaped_byte_size(c, false) == 1) continue;
        out.append(text.data() + copied, i - copied);
        copied = i + 1;
        const char* slash = twice ? "\\\\" : "\\";
        switch (c) {
            case '"': out += slash, out += twice ? "\\\"" : "\""; break;
            case '\\': out += slash, out += slash; break;
            case '\b': out += slash, out += 'b'; break;
            case '\f': out += slash, out += 'f'; break;
            case '\n': out += slash, out += 'n'; break;
            case '\r': out += slash, out += 'r'; break;
            case '\t': out += slash, out += 't'; break;
            default: out += slash, out += "u00", out += kHex[c >> 4], out += kHex[c & 15];
        }
    }
    out.append(text.data() + copied, text.size() - copied);
}

// Bytes as the page shows them (invalid UTF-8 replaced), escaped once or
// twice; false when `out` passed `limit` on the way.
bool append_shown(std::string& out, std::string_view bytes, bool twice, std::size_t limit) {
    if (is_valid_utf8(bytes)) {
        if (out.size() + escaped_size(bytes, twice) > limit) return false;
        append_escaped(out, bytes, twice);
        return true;
    }
    std::string piece;
    while (!bytes.empty()) {
        std::size_t cut = std::min(bytes.size(), kLossyPiece);
        while (cut < bytes.size() && static_cast<unsigned char>(bytes[cut]) >= 0x80) ++cut;
        piece.clear();
        append_json_string(piece, bytes.substr(0, cut));
        const std::string_view inside = std::string_view(piece).substr(1, piece.size() - 2);
        if (twice) {
            if (out.size() + escaped_size(inside, false) > limit) return false;
            append_escaped(out, inside, false);
        } else {
            if (out.size() + inside.size() > limit) return false;
            out += inside;
        }
        bytes.remove_prefix(cut);
    }
    return true;
}

// Texts as the page shows them: those that are not UTF-8 stand in as their
// shown copy, held for them alone, one after another.
class ShownTexts {
public:
    // The texts at `first`, `first` + `step` ... of `texts`.
    ShownTexts(const ReplyTexts& texts, std::size_t first, std::size_t step) : m_texts(texts) {
        for (std::size_t i = first; i < texts.size(); i += step) {
            if (is_valid_utf8(texts[i])) continue;
            m_bytes += redis_lossy_text(texts[i]);
            m_lossy.emplace_back(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(m_bytes.size()));
        }
    }
    std::string_view operator[](std::size_t at) const {
        if (!m_lossy.empty()) {
            const auto found = std::lower_bound(m_lossy.begin(), m_lossy.end(), at,
                                                [](const Lossy& lossy, std::size_t i) { return lossy.first < i; });
            if (found != m_lossy.end() && found->first == at) {
                const std::size_t begin = found == m_lossy.begin() ? 0 : std::prev(found)->second;
                return std::string_view(m_bytes).substr(begin, found->second - begin);
            }
        }
        return m_texts[at];
    }

private:
    // An element, where its shown copy ends (at most 3 bytes for each of a reply's 512 MiB).
    using Lossy = std::pair<std::uint32_t, std::uint32_t>;
    const ReplyTexts& m_texts;
    std::string m_bytes;
    std::vector<Lossy> m_lossy;  // in element order
};

class CellWriter {
public:
    CellWriter(std::string& out, std::size_t room) : m_out(out), m_limit(out.size() + room) {}

    bool raw(std::string_view text) {
        if (m_out.size() + text.size() > m_limit) return false;
        m_out += text;
        return true;
    }
    bool shown(std::string_view bytes, bool twice) { return append_shown(m_out, bytes, twice, m_limit); }
    // An element inside the cell's JSON text: a JSON string written in a JSON string.
    bool element(std::string_view bytes) { return raw("\\\"") && shown(bytes, true) && raw("\\\""); }
    // With room for the rest of the row (its time to live), so that the text never grows by a copy.
    void reserve(std::size_t size) { m_out.reserve(std::min(m_out.size() + size, m_limit) + 64); }

private:
    std::string& m_out;
    std::size_t m_limit;
};

}  // namespace

std::optional<ReplyTexts> ReplyTexts::of(const RedisReply& reply) {
    if (!reply.is(Kind::Array) && !reply.is(Kind::Set) && !reply.is(Kind::Map)) return std::nullopt;
    ReplyTexts texts;
    texts.m_elements = reply.elements();
    for (std::size_t i = 0; i < texts.m_elements.size(); ++i) {
        const RedisReply& element = texts.m_elements[i];
        if (element.is(Kind::Integer))
            texts.m_integers.emplace_back(i, std::to_string(element.integer()));
        else if (!element.is_text())
            return std::nullopt;
    }
    return texts;
}

std::string_view ReplyTexts::integer_or_text(std::size_t at) const {
    const RedisReply& element = m_elements[at];
    if (!element.is(Kind::Integer)) return element.text();
    return std::lower_bound(m_integers.begin(), m_integers.end(), at,
                            [](const auto& integer, std::size_t i) { return integer.first < i; })
        ->second;
}

bool add_value_cell(RowSet& rows, std::string_view table, const RedisReply& value, std::size_t room) {
    if (table == "string") {
        if (!value.is_text()) return rows.add_null(), true;
        // What the cell takes at least: refused before anything is written.
        const std::size_t least = value.text().size() + 2;
        if (least > room) return false;
        CellWriter cell(rows.begin_value(), room);
        cell.reserve(least);
        return cell.raw("\"") && cell.shown(value.text(), false) && cell.raw("\"");
    }
    if (table != "hash" && table != "list" && table != "set" && table != "zset") return rows.add_null(), true;

    // Every element as text, in reply order.
    const std::optional<ReplyTexts> read = ReplyTexts::of(value);
    if (!read) return rows.add_string(table == "hash" ? "{}" : "[]"), true;
    const ReplyTexts& texts = *read;
    const std::size_t count = texts.size();
    // What the cell takes at least (a hash's fields shown alike are one).
    std::size_t least = 2, likely = 2;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t size = texts[i].size();
        if (table == "list" || table == "set" || (table == "zset" && i % 2 == 0)) least += size + 4;
        likely += size + 5;
    }
    if (least > room) return false;

    CellWriter cell(rows.begin_value(), room);
    cell.reserve(likely);

    if (table == "list" || table == "set") {
        std::vector<std::uint64_t> order;
        if (table == "set") {
            // Sorted as shown, equal ones in reply order; only members that are not UTF-8 differ from
            // their bytes.
            const ShownTexts shown(texts, 0, 1);
            order = byte_order(texts, [&](std::size_t i) { return shown[i]; });
        }
        if (!cell.raw("\"[")) return false;
        for (std::size_t i = 0; i < count; ++i) {
            if (!order.empty() && i + 16 < count) texts.prefetch(order_index(order[i + 16]));
            if (!order.empty() && i + 8 < count) texts.prefetch_text(order_index(order[i + 8]));
            if ((i > 0 && !cell.raw(",")) || !cell.element(texts[order.empty() ? i : order_index(order[i])]))
                return false;
        }
        return cell.raw("]\"");
    }
    if (table == "hash") {
        // A field shown alike a second time keeps its first place and takes the later value.
        const std::size_t pairs = count / 2;
        const ShownTexts shown(texts, 0, 2);
        const auto field = [&](std::size_t pair) { return shown[2 * pair]; };
        std::vector<bool> later(pairs, false);
        std::vector<std::pair<std::size_t, std::size_t>> taken;  // a field's first place and the value it takes
        {
            // Fields shown alike side by side, the first in reply order first.
            const std::vector<std::uint64_t> order = keyed_order(
                pairs, [&](std::size_t pair) { return hash_key(field(pair)); },
                [&](std::size_t a, std::size_t b) {
                    const std::string_view x = field(a), y = field(b);
                    return x < y || (x == y && a < b);
                });
            for (std::size_t run = 0; run < pairs;) {
                const std::size_t head = order_index(order[run]);
                std::size_t end = run + 1;
                while (end < pairs && same_key(order[end], order[run]) && field(order_index(order[end])) == field(head))
                    later[order_index(order[end++])] = true;
                if (end - run > 1) taken.emplace_back(head, order_index(order[end - 1]));
                run = end;
            }
            std::sort(taken.begin(), taken.end());
        }
        const auto value_of = [&](std::size_t pair) {
            if (taken.empty()) return pair;
            const auto at = std::lower_bound(taken.begin(), taken.end(), std::pair<std::size_t, std::size_t>(pair, 0));
            return at != taken.end() && at->first == pair ? at->second : pair;
        };
        if (!cell.raw("\"{")) return false;
        bool first = true;
        for (std::size_t i = 0; i < pairs; ++i) {
            if (later[i]) continue;
            if (!first && !cell.raw(",")) return false;
            first = false;
            if (!cell.raw("\\\"") || !cell.shown(field(i), true) || !cell.raw("\\\":") ||
                !cell.element(texts[2 * value_of(i) + 1]))
                return false;
        }
        return cell.raw("}\"");
    }
    // zset: member and score in turn, in the reply's order of scores.
    if (!cell.raw("\"[")) return false;
    std::string score;
    for (std::size_t i = 0; i + 1 < count; i += 2) {
        score.clear();
        const std::string_view text = texts[i + 1];
        append_json_number(score, redis_zset_score(is_valid_utf8(text) ? std::string(text) : redis_lossy_text(text)));
        if ((i > 0 && !cell.raw(",")) || !cell.raw("{\\\"member\\\":") || !cell.element(texts[i]) ||
            !cell.raw(",\\\"score\\\":") || !cell.raw(score) || !cell.raw("}"))
            return false;
    }
    return cell.raw("]\"");
}

std::optional<std::string> collection_cell_text(std::string_view type, const RedisReply& content) {
    if (type != "hash" && type != "list" && type != "set" && type != "zset") return std::nullopt;
    // Through the page's own writer, so that an edit compares what the page showed.
    RowSet rows;
    rows.begin_row();
    add_value_cell(rows, type, content, std::numeric_limits<std::size_t>::max() / 2);
    rows.end_row();
    const Json row = parse_json_exact(rows.text(), false);
    return row.at(0).get<std::string>();
}

}  // namespace qdb::redis
