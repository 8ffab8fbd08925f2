/*
 * Handlers that read and change rows, documents and columns. Each reads its arguments into locals
 * first, then looks up the driver by id and makes one driver call, so a bad argument is refused
 * before a driver is looked up. get_rows answers the rows it fetched; the others answer null, and
 * failures leave as exceptions. The drivers take names as string views into those locals, which
 * therefore have to live until the call returns.
 */
#include "commands/commands.hpp"

namespace qdb {

namespace {
// Keeps "no value" apart from an empty string: nullopt stays nullopt, while "" becomes an empty
// view. The view points into the caller's string, so that string must outlive its use.
std::optional<std::string_view> view(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return std::string_view(*text);
}
}  // namespace

ReplyValue get_rows(AppState& state, const Args& args) {
    const std::string id = args.text("connectionId");
    const std::string database = args.text("database");
    const std::string table = args.text("table");
    const std::uint32_t limit = args.u32("limit");
    const std::uint32_t offset = args.u32("offset");
    // An absent or null filter list gives an empty vector, so the driver is called without
    // conditions.
    const std::vector<FilterCondition> filters = args.filters("filters");
    return to_reply(state.get_driver(id)->get_rows(database, table, limit, offset, filters));
}

ReplyValue insert_row(AppState& state, const Args& args) {
    const std::string id = args.text("connectionId");
    const std::string database = args.text("database");
    const std::string table = args.text("table");
    // The shape of the row is not checked here: whatever JSON is present, null included, goes to
    // the driver.
    Json data = args.value("data");
    state.get_driver(id)->insert_row(database, table, std::move(data));
    return nullptr;
}

ReplyValue update_row(AppState& state, const Args& args) {
    const std::string id = args.text("connectionId");
    const std::string database = args.text("database");
    const std::string table = args.text("table");
    // Key and data are separate copies of the arguments, so both can be moved into the driver.
    Json key = args.value("primaryKey");
    Json data = args.value("data");
    state.get_driver(id)->update_row(database, table, std::move(key), std::move(data));
    return nullptr;
}

ReplyValue delete_row(AppState& state, const Args& args) {
    const std::string id = args.text("connectionId");
    const std::string database = args.text("database");
    const std::string table = args.text("table");
    Json key = args.value("primaryKey");
    // The key is passed on as received, so the driver alone decides which rows it selects.
    state.get_driver(id)->delete_row(database, table, std::move(key));
    return nullptr;
}

ReplyValue replace_document(AppState& state, const Args& args) {
    const std::string id = args.text("connectionId");
    const std::string database = args.text("database");
    const std::string collection = args.text("collection");
    // The id stays JSON instead of being read as text, so the driver can still tell a string id
    // from a number or an object.
    Json doc_id = args.value("id");
    Json replacement = args.value("replacement");
    // A driver that does not override replace_document lands in the base class, which throws an
    // invalid-input DbError.
    state.get_driver(id)->replace_document(database, collection, std::move(doc_id),
                                           std::move(replacement));
    return nullptr;
}

ReplyValue add_column(AppState& state, const Args& args) {
    const std::string id = args.text("connectionId");
    const std::string database = args.text("database");
    const std::string table = args.text("table");
    const std::string column = args.text("columnName");
    const std::string type = args.text("dataType");
    const bool nullable = args.boolean("nullable");
    // An absent or null default reaches the driver as nullopt, and "" as an empty text, so the two
    // remain distinct.
    const std::optional<std::string> default_value = args.optional_text("defaultValue");
    state.get_driver(id)->add_column(database, table, column, type, nullable, view(default_value));
    return nullptr;
}

ReplyValue drop_column(AppState& state, const Args& args) {
    const std::string id = args.text("connectionId");
    const std::string database = args.text("database");
    const std::string table = args.text("table");
    const std::string column = args.text("columnName");
    state.get_driver(id)->drop_column(database, table, column);
    return nullptr;
}

ReplyValue rename_column(AppState& state, const Args& args) {
    const std::string id = args.text("connectionId");
    const std::string database = args.text("database");
    const std::string table = args.text("table");
    const std::string old_name = args.text("oldName");
    const std::string new_name = args.text("newName");
    // Both are strings, so swapping old and new name would still compile; the order must match the
    // driver's declaration.
    state.get_driver(id)->rename_column(database, table, old_name, new_name);
    return nullptr;
}

// Type and nullability are both required, so a caller that changes one of them has to send the
// other as well. A missing default arrives as nullopt, and its effect on an existing default is up
// to the driver.
ReplyValue modify_column(AppState& state, const Args& args) {
    const std::string id = args.text("connectionId");
    const std::string database = args.text("database");
    const std::string table = args.text("table");
    const std::string column = args.text("columnName");
    const std::string type = args.text("newDataType");
    const bool nullable = args.boolean("nullable");
    const std::optional<std::string> default_value = args.optional_text("defaultValue");
    state.get_driver(id)->modify_column(database, table, column, type, nullable,
                                        view(default_value));
    return nullptr;
}

}  // namespace qdb
