/*
 * Reads the required path and content, passes them to validated_write_file, and answers null on
 * success.
 */
#include "commands/commands.hpp"
#include "commands/file_write.hpp"

namespace qdb {

ReplyValue write_file(AppState&, const Args& args) {
    const std::string path = args.text("path");
    const std::string content = args.text("content");
    validated_write_file(path, content);
    return nullptr;
}

}  // namespace qdb
