#pragma once
// Small helpers of the MongoDB tests: BSON documents as canonical extended
// JSON (every kind spelled out: {"$numberLong": "1"}) and back.
#include <bson/bson.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "db/error.hpp"
#include "db/mongo/mongo_convert.hpp"

namespace qdb::test {

inline std::string canonical(const bson_t& doc) {
    std::unique_ptr<char, decltype(&bson_free)> text(bson_as_canonical_extended_json(&doc, nullptr), &bson_free);
    return text ? std::string(text.get()) : std::string("(invalid)");
}

inline mongo::Bson bson_from_json(const std::string& extended_json) {
    bson_error_t error;
    mongo::Bson doc(bson_new_from_json(reinterpret_cast<const std::uint8_t*>(extended_json.data()),
                                       static_cast<ssize_t>(extended_json.size()), &error));
    if (!doc) throw std::runtime_error(std::string("bad test document: ") + error.message);
    return doc;
}

// Our JSON text of a document, as the driver writes it.
inline std::string our_json(const bson_t& doc) {
    std::string out;
    mongo::append_bson_document_json(out, doc);
    return out;
}

}  // namespace qdb::test
