#include "app/bridge.hpp"

#include <cstring>

#include "app/task_runner.hpp"
#include "app/threads.hpp"
#include "db/error.hpp"

namespace qdb {

bool nested_deeper_than(std::string_view json_text, std::size_t limit) {
    const char* const begin = json_text.data();
    const char* const end = begin + json_text.size();
    std::size_t depth = 0;
    for (const char* p = begin; p < end; ++p) {
        switch (*p) {
            case '"':
                // To the closing quote: the next one after an even run of backslashes.
                for (;;) {
                    p = static_cast<const char*>(std::memchr(p + 1, '"', static_cast<std::size_t>(end - p - 1)));
                    if (!p) return false;
                    std::size_t backslashes = 0;
                    while (p[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\') ++backslashes;
                    if (backslashes % 2 == 0) break;
                }
                break;
            case '[':
            case '{':
                if (++depth > limit) return true;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return false;
}

void Bridge::call(std::string_view command, const CallOrigin& origin, CallArgs args, Reply reply) {
    // A plugin command names its plugin and command around a bar; any other
    // name, "plugin:" ones included, is the application's.
    if (command.starts_with("plugin:") && command.find('|') != std::string_view::npos) {
        if (m_plugins && m_plugins(command, origin, args, reply)) return;
    } else if (m_dispatcher.dispatch(command, std::move(args), reply)) {
        return;
    }
    reply(false, Json(command_not_found(command)));
}

void Bridge::call_body(std::string command, CallOrigin origin, std::string body, Reply reply) {
    auto reading = m_reading.hold();
    if (!reading) {
        reply(false, Json(DbError::database(std::string(kEndingText)).display()));
        return;
    }
    // The task gets a copy of the reply: when no worker can take it, the call is answered here.
    const bool started = m_runner.post([self = *this, reading = std::move(reading), command = std::move(command),
                                        origin = std::move(origin), body = std::move(body), reply]() mutable {
        // Counted before parsing: no parser or handler ever copies a value this deep.
        if (nested_deeper_than(body, kMaxArgumentDepth)) {
            reply(false, Json(DbError::invalid_input("Arguments are nested deeper than " +
                                                     std::to_string(kMaxArgumentDepth) + " levels")
                                  .display()));
            return;
        }
        // Number literals no double or 64-bit integer holds keep their digits for the drivers.
        Json parsed = parse_json_exact(body, false);
        CallArgs args = parsed.is_discarded() ? CallArgs(BytesPayload{std::move(body)}) : CallArgs(std::move(parsed));
        self.call(command, origin, std::move(args), std::move(reply));
    });
    if (!started) reply(false, Json(DbError::database(std::string(kNoThreadText)).display()));
}

}  // namespace qdb
