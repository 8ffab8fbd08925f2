/*
 * Checks the permission table by itself and then PluginHost's routing on top of it. A command
 * passes the permission check first, then needs a registered handler, and the handler's value or
 * error comes back through the reply callback. The call helper turns that callback into a plain
 * return value, so most tests read as ordinary function calls.
 */
#include <gtest/gtest.h>

#include <future>

#include "shell/acl.hpp"
#include "shell/plugin_host.hpp"

namespace {

using qdb::CallOrigin;
using qdb::Json;
using qdb::shell::PluginHost;

struct Answer {
    bool ok;
    Json value;
};

// Routes one command and blocks until it is answered, so a command that is never answered hangs
// the test. The reply refers to locals of this function, so it must not run after the return; the
// answer count is read after drain to include replies made until then.
Answer call(PluginHost& host, std::string_view command, Json args = Json::object(),
            CallOrigin origin = CallOrigin{}) {
    std::promise<Answer> promise;
    auto future = promise.get_future();
    qdb::CallArgs call_args = std::move(args);
    int answers = 0;
    qdb::Reply reply = [&](bool ok, qdb::ReplyValue value) {
        ++answers;
        promise.set_value({ok, value.json()});
    };
    // route returns true even for a refused command or one without a handler; those outcomes
    // arrive through the reply with ok set to false.
    EXPECT_TRUE(host.route(command, origin, call_args, reply));
    auto answer = future.get();
    host.drain();
    EXPECT_EQ(answers, 1);
    return answer;
}

TEST(PermissionTable, HoldsTheGrantedCommands) {
    const auto commands = qdb::shell::allowed_plugin_commands();
    // An exact count, so granting or removing a command means changing this number as well.
    EXPECT_EQ(commands.size(), 119u);
    EXPECT_TRUE(std::is_sorted(commands.begin(), commands.end()));
    // In a sorted list equal names stand side by side, so this check with the one above rules out
    // duplicates anywhere.
    EXPECT_EQ(std::adjacent_find(commands.begin(), commands.end()), commands.end());
}

// check_acl returns the refusal text, or nothing when the command is allowed. Matching is exact:
// another letter case or a trailing space is refused, in the command as in the window name.
TEST(PermissionTable, AllowedRefusedAndWrongWindow) {
    const struct {
        const char* command;
        CallOrigin origin;
        bool allowed;
    } cases[] = {
        {"plugin:store|load", {"main", true}, true},
        {"plugin:store|set_aside", {"main", true}, true},
        {"plugin:process|restart", {"main", true}, true},
        {"plugin:window|start_dragging", {"main", true}, true},
        {"plugin:process|exit", {"main", true}, false},
        {"plugin:dialog|message", {"main", true}, false},
        {"plugin:dialog|confirm", {"main", true}, false},
        {"plugin:window|set_title", {"main", true}, false},
        {"plugin:store|LOAD", {"main", true}, false},
        {"plugin:store|load ", {"main", true}, false},
        {"plugin:store|load", {"other", true}, false},   // another window
        {"plugin:store|load", {"Main", true}, false},
        {"plugin:store|load", {"main", false}, false},   // not one of our pages
    };
    for (const auto& c : cases) {
        const auto refusal = qdb::shell::check_acl(c.command, c.origin);
        EXPECT_EQ(!refusal.has_value(), c.allowed) << c.command << " from " << c.origin.window;
        if (refusal) {
            EXPECT_EQ(*refusal, std::string("Command ") + c.command + " not allowed by ACL");
        }
    }
}

TEST(PluginRouter, RefusesRunsAndReportsMissingServices) {
    PluginHost host;
    int runs = 0;
    host.add("plugin:app|name", PluginHost::Run::Inline, [&](const qdb::shell::PluginArgs&) -> Json {
        ++runs;
        return "x";
    });
    // This command has a handler but no grant, so the unchanged run count below shows that
    // registering a handler does not grant it.
    host.add("plugin:process|exit", PluginHost::Run::Inline, [&](const qdb::shell::PluginArgs&) -> Json {
        ++runs;
        return nullptr;
    });

    auto answer = call(host, "plugin:process|exit");
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "Command plugin:process|exit not allowed by ACL");
    answer = call(host, "plugin:app|name", Json::object(), CallOrigin{"second", true});
    EXPECT_EQ(answer.value, "Command plugin:app|name not allowed by ACL");
    EXPECT_EQ(runs, 0);  // a refused call runs nothing

    answer = call(host, "plugin:app|name");
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, "x");

    // Passing the permission check without a handler gives a different text from a refusal, which
    // tells a missing service from a forbidden command.
    answer = call(host, "plugin:tray|new");  // granted, but no tray here
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, "Command plugin:tray|new is not provided by this shell");
}

TEST(PluginRouter, HandlerErrorsAndBadArgumentsReject) {
    PluginHost host;
    // The handler only reads its argument; the error raised by a bad one becomes the text of the
    // rejected reply.
    host.add("plugin:store|get", PluginHost::Run::Ordered, [](const qdb::shell::PluginArgs& args) -> Json {
        return args.unsigned_integer("rid");
    });
    const struct {
        Json args;
        const char* text;
    } cases[] = {
        {Json::object(), "invalid args `rid` for command `plugin:store|get`: command plugin:store|get missing required key rid"},
        {Json{{"rid", -1}}, "invalid args `rid` for command `plugin:store|get`: expected a non-negative integer, found -1"},
        {Json{{"rid", "1"}}, "invalid args `rid` for command `plugin:store|get`: expected a non-negative integer, found \"1\""},
        {qdb::parse_json_exact(R"({"rid":18446744073709551616})"),
         "invalid args `rid` for command `plugin:store|get`: expected a non-negative integer, found 18446744073709551616"},
    };
    // The last row is 2^64, one more than an unsigned 64-bit integer holds. It is parsed exactly
    // so that the message can quote all its digits.
    for (const auto& c : cases) {
        const auto answer = call(host, "plugin:store|get", c.args);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.value, c.text);
    }
    EXPECT_EQ(call(host, "plugin:store|get", Json{{"rid", 7}}).value, 7);
    // A number no double holds is named a number, whatever node holds it.
    host.add("plugin:store|load", PluginHost::Run::Ordered,
             [](const qdb::shell::PluginArgs& args) -> Json { return args.text("path"); });
    EXPECT_EQ(call(host, "plugin:store|load", qdb::parse_json_exact(R"({"path":12345678901234567890123})")).value,
              "invalid args `path` for command `plugin:store|load`: expected a string, found number");

    std::promise<Answer> promise;
    // Raw bytes instead of a JSON object: the same handler must reject them, not wait or crash.
    // The call helper takes only JSON, so the reply is set up by hand, and get() keeps its locals
    // alive until the answer is in.
    qdb::CallArgs bytes = qdb::BytesPayload{"raw"};
    qdb::Reply reply = [&](bool ok, qdb::ReplyValue value) { promise.set_value({ok, value.json()}); };
    host.route("plugin:store|get", CallOrigin{}, bytes, reply);
    EXPECT_FALSE(promise.get_future().get().ok);
}

}  // namespace
