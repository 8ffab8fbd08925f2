// The text get_table_ddl shows for a DynamoDB table: its key schema, key
// attributes, billing mode and global secondary indexes.
#include <map>

#include "db/dynamodb/dynamodb_convert.hpp"
#include "db/dynamodb/dynamodb_session.hpp"

namespace qdb::dynamodb {

namespace {

// Both the key schema and the attribute definitions pad names to this width, so their type columns
// line up.
constexpr std::size_t kNameWidth = 30;

// The views point at string literals, so they stay valid for the whole run. A status not listed
// here still shows, through the fallback in enum_name.
const std::map<std::string_view, std::string_view> kStatusNames = {
    {"ACTIVE", "Active"},
    {"CREATING", "Creating"},
    {"UPDATING", "Updating"},
    {"DELETING", "Deleting"},
    {"INACCESSIBLE_ENCRYPTION_CREDENTIALS", "InaccessibleEncryptionCredentials"},
    {"ARCHIVING", "Archiving"},
    {"ARCHIVED", "Archived"},
    {"REPLICATION_NOT_AUTHORIZED", "ReplicationNotAuthorized"},
};
const std::map<std::string_view, std::string_view> kBillingModeNames = {
    {"PAY_PER_REQUEST", "PayPerRequest"},
    {"PROVISIONED", "Provisioned"},
};

// A missing member and one that is not a string both come back as "", so callers cannot tell them
// apart.
std::string text_of(const Json& object, const char* name) {
    const auto found = object.find(name);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The pointer refers into `object` and is good only while that object lives unchanged. A member
// that is present but null gives a non-null pointer, which is why callers also test the type.
const Json* member(const Json& object, const char* name) {
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// A value outside the table keeps its raw text: "PAUSED" becomes
// Unknown(UnknownVariantValue("PAUSED")). Quotes inside the value are not escaped.
std::string enum_name(const std::map<std::string_view, std::string_view>& names, const std::string& value) {
    const auto found = names.find(value);
    if (found != names.end()) return std::string(found->second);
    return "Unknown(UnknownVariantValue(\"" + value + "\"))";
}

std::string key_type_name(const std::string& type) {
    if (type == "HASH") return "HASH (Partition Key)";
    if (type == "RANGE") return "RANGE (Sort Key)";
    return "UNKNOWN";
}

// Padded to `width` characters (code points), never cut.
std::string padded(const std::string& name) {
    std::size_t characters = 0;
    // UTF-8 continuation bytes have 10 as their top bits and are skipped, so "né" is three bytes
    // but two characters and gets 28 spaces.
    for (const char c : name)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
    // The comparison must come before the subtraction: the counts are unsigned, and a name of 31
    // characters would wrap to a huge padding length.
    return characters >= kNameWidth ? name : name + std::string(kNameWidth - characters, ' ');
}

std::string decimal(const Json& number) {
    // Unsigned is tested first because is_number_integer also holds for unsigned values, and one
    // above the signed 64-bit maximum would not survive being read as signed.
    if (number.is_number_unsigned()) return std::to_string(number.get<std::uint64_t>());
    if (number.is_number_integer()) return std::to_string(number.get<std::int64_t>());
    return dump_json(number);
}

}  // namespace

// Gathers the output line by line and joins it at the end. A member that is absent or of the wrong
// type drops its line or falls back to a placeholder, so a partial description still gives text.
std::string table_description_text(const Json& table, std::string_view table_argument) {
    std::vector<std::string> lines;
    const Json* name = member(table, "TableName");
    lines.push_back("-- DynamoDB Table: " +
                    (name && name->is_string() ? name->get<std::string>() : std::string(table_argument)));
    if (const Json* status = member(table, "TableStatus"); status && status->is_string())
        lines.push_back("-- Status: " + enum_name(kStatusNames, status->get<std::string>()));
    if (const Json* count = member(table, "ItemCount"); count && count->is_number())
        lines.push_back("-- Item Count (estimated): " + decimal(*count));
    if (const Json* size = member(table, "TableSizeBytes"); size && size->is_number())
        lines.push_back("-- Table Size (bytes): " + decimal(*size));
    lines.emplace_back();

    // Key schema entries are matched by name to their attribute type, so this map has to be filled
    // before that section is written. A name defined twice keeps its last type.
    std::map<std::string, std::string, std::less<>> types;
    const Json* definitions = member(table, "AttributeDefinitions");
    if (definitions && definitions->is_array())
        for (const Json& d : *definitions)
            if (d.is_object()) types[text_of(d, "AttributeName")] = text_of(d, "AttributeType");

    lines.emplace_back("KEY SCHEMA:");
    if (const Json* keys = member(table, "KeySchema"); keys && keys->is_array()) {
        for (const Json& key : *keys) {
            if (!key.is_object()) continue;
            const std::string attribute = text_of(key, "AttributeName");
            const auto type = types.find(attribute);
            const std::string_view type_name = type == types.end() ? "Unknown" : scalar_type_name(type->second);
            lines.push_back("  " + padded(attribute) + " " + std::string(type_name) + "  " +
                            key_type_name(text_of(key, "KeyType")));
        }
    }
    lines.emplace_back();
    lines.emplace_back("ATTRIBUTE DEFINITIONS (key attributes only):");
    // Walks the array again, not the map, to keep the given order and show repeated names.
    if (definitions && definitions->is_array())
        for (const Json& d : *definitions)
            if (d.is_object())
                lines.push_back("  " + padded(text_of(d, "AttributeName")) + " " +
                                std::string(scalar_type_name(text_of(d, "AttributeType"))));

    // Without a summary the whole section is left out; a summary without a text mode shows "None",
    // and PAY_PER_REQUEST shows as "Some(PayPerRequest)".
    if (const Json* billing = member(table, "BillingModeSummary"); billing && billing->is_object()) {
        const Json* mode = member(*billing, "BillingMode");
        lines.emplace_back();
        lines.push_back("BILLING MODE: " + (mode && mode->is_string()
                                                 ? "Some(" + enum_name(kBillingModeNames, mode->get<std::string>()) + ")"
                                                 : std::string("None")));
    }
    // An empty list is treated like a missing one, so the heading never stands alone.
    if (const Json* indexes = member(table, "GlobalSecondaryIndexes");
        indexes && indexes->is_array() && !indexes->empty()) {
        lines.emplace_back();
        lines.emplace_back("GLOBAL SECONDARY INDEXES:");
        for (const Json& index : *indexes) {
            if (!index.is_object()) continue;
            const Json* index_name = member(index, "IndexName");
            lines.push_back("  " + (index_name && index_name->is_string() ? index_name->get<std::string>()
                                                                           : std::string("(unnamed)")));
            if (const Json* keys = member(index, "KeySchema"); keys && keys->is_array())
                for (const Json& key : *keys)
                    if (key.is_object())
                        lines.push_back("    " + text_of(key, "AttributeName") + " \u2192 " +
                                        key_type_name(text_of(key, "KeyType")));
        }
    }
    std::string text;
    // Breaks go only between lines, so the text ends without one; each empty entry pushed above
    // becomes a blank line.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += '\n';
        text += lines[i];
    }
    return text;
}

}  // namespace qdb::dynamodb
