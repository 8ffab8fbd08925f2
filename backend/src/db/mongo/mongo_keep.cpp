// Edited documents written back with the stored values of what did not change.
#include <cstdint>
#include <limits>
#include <string_view>

#include "db/mongo/mongo_convert.hpp"
#include "db/sql_helpers.hpp"

namespace qdb::mongo {

namespace {

void append_keeping(bson_t* out, std::string_view key, const Json& value, const bson_iter_t* stored);

// The stored members of a document (or elements of an array) looked up by key.
class StoredMembers {
public:
    explicit StoredMembers(const bson_iter_t* container) {
        m_valid = container && bson_iter_recurse(container, &m_first);
    }
    const bson_iter_t* find(std::string_view key) {
        if (!m_valid) return nullptr;
        m_found = m_first;
        while (bson_iter_next(&m_found))
            if (std::string_view(bson_iter_key(&m_found), bson_iter_key_len(&m_found)) == key) return &m_found;
        return nullptr;
    }

private:
    bson_iter_t m_first{};
    bson_iter_t m_found{};
    bool m_valid = false;
};

// A changed number keeps its field's stored kind where the value fits it:
// JSON integers would otherwise all become Int64, and 6 typed over 5.0 an Int64.
bool append_number_of_stored_kind(bson_t* out, const std::string& key, const Json& value, const bson_iter_t& stored) {
    const auto exact = exact_number_text(value);
    if (!value.is_number() && !exact) return false;
    const int length = static_cast<int>(key.size());
    switch (bson_iter_type(&stored)) {
        case BSON_TYPE_INT32: {
            constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
            constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
            std::int64_t number = 0;
            if (value.type() == Json::value_t::number_integer) {
                number = value.get<std::int64_t>();
            } else if (value.type() == Json::value_t::number_unsigned && value.get<std::uint64_t>() <= kMax) {
                number = static_cast<std::int64_t>(value.get<std::uint64_t>());
            } else {
                return false;
            }
            if (number < kMin || number > kMax) return false;
            return bson_append_int32(out, key.c_str(), length, static_cast<std::int32_t>(number));
        }
        case BSON_TYPE_DOUBLE:
            return bson_append_double(out, key.c_str(), length, exact ? exact_number_value(*exact) : value.get<double>());
        case BSON_TYPE_DECIMAL128: {
            std::string text;
            if (exact) {
                text = *exact;
            } else {
                append_json(text, value);
            }
            bson_decimal128_t decimal;
            return bson_decimal128_from_string(text.c_str(), &decimal) &&
                   bson_append_decimal128(out, key.c_str(), length, &decimal);
        }
        default: return false;
    }
}

void append_members_keeping(bson_t* out, const Json& object, StoredMembers stored, bool without_id) {
    for (const auto& [name, member] : object.items()) {
        if (without_id && name == "_id") continue;
        append_keeping(out, name, member, stored.find(name));
    }
}

void append_keeping(bson_t* out, std::string_view key, const Json& value, const bson_iter_t* stored) {
    if (!stored) return append_json_as_bson(out, key, value);
    refuse_nul(key, "Field name");
    if (bson_to_json(*stored) == value) {
        const std::string counted(key);
        bson_append_iter(out, counted.c_str(), static_cast<int>(counted.size()), stored);
        return;
    }
    const std::string counted(key);
    if (BSON_ITER_HOLDS_DOCUMENT(stored) && value.is_object() && !is_extended_form(value)) {
        bson_t child;
        bson_append_document_begin(out, counted.c_str(), static_cast<int>(counted.size()), &child);
        append_members_keeping(&child, value, StoredMembers(stored), false);
        bson_append_document_end(out, &child);
        return;
    }
    if (append_number_of_stored_kind(out, counted, value, *stored)) return;
    if (BSON_ITER_HOLDS_ARRAY(stored) && value.is_array()) {
        bson_t child;
        bson_append_array_begin(out, counted.c_str(), static_cast<int>(counted.size()), &child);
        bson_iter_t element;
        bool more = bson_iter_recurse(stored, &element);
        for (std::size_t i = 0; i < value.size(); ++i) {
            more = more && bson_iter_next(&element);
            append_keeping(&child, std::to_string(i), value[i], more ? &element : nullptr);
        }
        bson_append_array_end(out, &child);
        return;
    }
    append_json_as_bson(out, key, value);
}

}  // namespace

Bson json_object_keeping_stored(const Json& object, const bson_t& stored, bool without_id) {
    Bson out = new_bson();
    bson_iter_t top;
    // The stored document as if it were the value of a field, for StoredMembers.
    bson_t holder;
    bson_init(&holder);
    bson_append_document(&holder, "d", 1, &stored);
    const bool found = bson_iter_init_find(&top, &holder, "d");
    append_members_keeping(out.get(), object, StoredMembers(found ? &top : nullptr), without_id);
    bson_destroy(&holder);
    return out;
}

}  // namespace qdb::mongo
