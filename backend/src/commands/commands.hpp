#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "commands/args.hpp"
#include "db/json.hpp"
#include "state/app_state.hpp"

namespace qdb {

// A bridge command: reads its arguments, runs, and answers JSON; throws
// ArgRefusal before any work, or DbError from the work.
using CommandHandler = ReplyValue (*)(AppState& state, const Args& args);

struct CommandEntry {
    std::string_view name;
    CommandHandler handler;
};

// The 20 asynchronous commands (is_packaged_msix is the dispatcher's own).
const std::vector<CommandEntry>& command_table();

// One function per command, grouped by module.
ReplyValue connect(AppState& state, const Args& args);
ReplyValue test_connection(AppState& state, const Args& args);
ReplyValue ping_connection(AppState& state, const Args& args);
ReplyValue disconnect(AppState& state, const Args& args);

ReplyValue list_databases(AppState& state, const Args& args);
ReplyValue list_tables(AppState& state, const Args& args);
ReplyValue list_columns(AppState& state, const Args& args);
ReplyValue list_foreign_keys(AppState& state, const Args& args);
ReplyValue get_table_ddl(AppState& state, const Args& args);

ReplyValue execute_query(AppState& state, const Args& args);

ReplyValue get_rows(AppState& state, const Args& args);
ReplyValue insert_row(AppState& state, const Args& args);
ReplyValue update_row(AppState& state, const Args& args);
ReplyValue delete_row(AppState& state, const Args& args);
ReplyValue replace_document(AppState& state, const Args& args);
ReplyValue add_column(AppState& state, const Args& args);
ReplyValue drop_column(AppState& state, const Args& args);
ReplyValue rename_column(AppState& state, const Args& args);
ReplyValue modify_column(AppState& state, const Args& args);

ReplyValue write_file(AppState& state, const Args& args);

}  // namespace qdb
