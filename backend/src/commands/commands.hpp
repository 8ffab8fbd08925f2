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
using CommandHandler = Json (*)(AppState& state, const Args& args);

struct CommandEntry {
    std::string_view name;
    CommandHandler handler;
};

// The 20 asynchronous commands (is_packaged_msix is the dispatcher's own).
const std::vector<CommandEntry>& command_table();

// One function per command, grouped by module.
Json connect(AppState& state, const Args& args);
Json test_connection(AppState& state, const Args& args);
Json ping_connection(AppState& state, const Args& args);
Json disconnect(AppState& state, const Args& args);

Json list_databases(AppState& state, const Args& args);
Json list_tables(AppState& state, const Args& args);
Json list_columns(AppState& state, const Args& args);
Json list_foreign_keys(AppState& state, const Args& args);
Json get_table_ddl(AppState& state, const Args& args);

Json execute_query(AppState& state, const Args& args);

Json get_rows(AppState& state, const Args& args);
Json insert_row(AppState& state, const Args& args);
Json update_row(AppState& state, const Args& args);
Json delete_row(AppState& state, const Args& args);
Json replace_document(AppState& state, const Args& args);
Json add_column(AppState& state, const Args& args);
Json drop_column(AppState& state, const Args& args);
Json rename_column(AppState& state, const Args& args);
Json modify_column(AppState& state, const Args& args);

Json write_file(AppState& state, const Args& args);

}  // namespace qdb
