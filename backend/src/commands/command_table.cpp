/*
 * Maps command names to their handlers. The table is a function-local static: it is built on the
 * first call, only once even when threads race for it, and later calls return the same vector. The
 * names are string literals, so the views in the entries stay valid.
 */
#include "commands/commands.hpp"

namespace qdb {

const std::vector<CommandEntry>& command_table() {
    static const std::vector<CommandEntry> kTable = {
        {"connect", connect},
        {"test_connection", test_connection},
        {"ping_connection", ping_connection},
        {"disconnect", disconnect},
        {"list_databases", list_databases},
        {"list_tables", list_tables},
        {"list_columns", list_columns},
        {"list_foreign_keys", list_foreign_keys},
        {"get_table_ddl", get_table_ddl},
        {"execute_query", execute_query},
        {"get_rows", get_rows},
        {"write_file", write_file},
        {"insert_row", insert_row},
        {"update_row", update_row},
        {"delete_row", delete_row},
        {"replace_document", replace_document},
        {"add_column", add_column},
        {"drop_column", drop_column},
        {"rename_column", rename_column},
        {"modify_column", modify_column},
    };
    return kTable;
}

}  // namespace qdb
