/*
 * Exercises StoreService on real files in a scratch folder: loading gives a numeric handle, later
 * calls use that handle, and changes reach the disk at once with autoSave or on an explicit save.
 * Most tests call the service directly and compare the file's text with what the store reports,
 * often through a second service that starts from the file alone. The last test goes through
 * PluginHost to check the order of commands. Damaged files get special care, since the store must
 * neither overwrite them nor repeat their content in an error.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <sstream>

#include "shell/plugin_host.hpp"
#include "shell/store.hpp"

namespace {

namespace fs = std::filesystem;
using qdb::Json;
using qdb::shell::PluginError;
using qdb::shell::StoreService;

class StoreFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qdb-store-XXXXXX";
        m_root = ::mkdtemp(pattern);
        // Neither level below the root exists yet, so the first write has to create the folders.
        m_folder = m_root / "config" / "com.example.app";
    }
    void TearDown() override { fs::remove_all(m_root); }

    std::string file_text(const std::string& name) const {
        std::ifstream in(m_folder / name);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // Puts a file in place behind the store's back; the folder is created here because a test may
    // do this before any store has written.
    void write(const std::string& name, const std::string& text) const {
        fs::create_directories(m_folder);
        std::ofstream(m_folder / name) << text;
    }
    static Json options() { return Json{{"autoSave", true}, {"defaults", {{"saved_connections", Json::array()}}}}; }

    fs::path m_root;
    fs::path m_folder;
};

TEST_F(StoreFiles, MissingFileStartsWithDefaultsAndSetWritesIt) {
    StoreService store(m_folder);
    const auto rid = store.load("connections.json", options());
    // get returns a pair of value and found flag, so a missing key gives [null, false] and differs
    // from a key that holds null.
    EXPECT_EQ(store.get(rid, "saved_connections"), Json::array({Json::array(), true}));
    EXPECT_EQ(store.get(rid, "other"), Json::array({nullptr, false}));
    EXPECT_FALSE(fs::exists(m_folder / "connections.json"));  // nothing written at start

    // The number is the largest unsigned 64-bit value, which a detour through a double would
    // round.
    store.set(rid, "saved_connections", Json::array({{{"id", "a"}, {"big", 18446744073709551615ull}}}));
    EXPECT_EQ(Json::parse(file_text("connections.json")),
              Json({{"saved_connections", Json::array({{{"id", "a"}, {"big", 18446744073709551615ull}}})}}));
    struct stat info {};
    ASSERT_EQ(::stat((m_folder / "connections.json").c_str(), &info), 0);
    // Owner-only access for the file, and for the folder below; the mask drops the file type bits
    // that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(m_folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_folder), fs::directory_iterator()), 1);

    // A later run reads back what was written; a second load reuses the handle.
    StoreService again(m_folder);
    // A separate service has nothing in memory, so what it returns must come from the file.
    const auto rid2 = again.load("connections.json", options());
    EXPECT_EQ(again.load("connections.json", options()), rid2);
    EXPECT_EQ(again.get(rid2, "saved_connections")[0][0]["big"], 18446744073709551615ull);

    // Numbers no double holds are saved and read back with their digits.
    again.set(rid2, "exact", qdb::parse_json_exact("[12345678901234567890123456789,0.12345678901234567890123]"));
    StoreService third(m_folder);
    const auto rid3 = third.load("connections.json", options());
    // Compared as text, since comparing parsed numbers could hide digits lost to rounding.
    EXPECT_EQ(qdb::dump_json(third.get(rid3, "exact")), "[[12345678901234567890123456789,0.12345678901234567890123],true]");
}

TEST_F(StoreFiles, WithoutAutoSaveOnlySaveWrites) {
    StoreService store(m_folder);
    const auto rid = store.load("q.json", Json{{"autoSave", false}});
    // Changes only the copy in memory; the file appears with the save below.
    store.set(rid, "k", 1);
    EXPECT_FALSE(fs::exists(m_folder / "q.json"));
    store.save(rid);
    EXPECT_EQ(Json::parse(file_text("q.json")), Json({{"k", 1}}));
}

// The file is written by the program's one JSON writer: indented, floats in
// their shortest form.
TEST_F(StoreFiles, FileTextIsIndentedWithShortFloats) {
    StoreService store(m_folder);
    const auto rid = store.load("n.json", Json{{"autoSave", true}});
    store.set(rid, "n", Json::array({1e20, 3.0, 1e-6, 7}));
    // 3.0 keeps its fraction so that it reads back as a float, while the integer 7 stays bare. The
    // text ends without a newline.
    EXPECT_EQ(file_text("n.json"), "{\n  \"n\": [\n    1e20,\n    3.0,\n    1e-6,\n    7\n  ]\n}");
}

TEST_F(StoreFiles, OtherOperations) {
    StoreService store(m_folder);
    const auto rid = store.load("s.json", Json{{"defaults", {{"d", 0}}}});
    store.set(rid, "a", 1);
    store.set(rid, "b", "two");
    EXPECT_TRUE(store.has(rid, "a"));
    EXPECT_EQ(store.length(rid), 3u);
    // Keys keep the order in which they were added, with the default first; sorted order would put
    // "a" ahead of "d". The entries check below depends on this too.
    EXPECT_EQ(store.keys(rid), Json::array({"d", "a", "b"}));
    EXPECT_EQ(store.entries(rid)[2], Json::array({"b", "two"}));
    EXPECT_TRUE(store.remove(rid, "a"));
    // The result tells whether the key was there, so removing it a second time gives false.
    EXPECT_FALSE(store.remove(rid, "a"));
    // Drops the added keys and brings back the defaults, leaving only d with its 0.
    store.reset(rid);
    EXPECT_EQ(store.values(rid), Json::array({0}));
    write("s.json", R"({"x": true})");
    // Takes over the file's content as it is: the default d is not merged back in, and x is the
    // only key.
    store.reload(rid);
    EXPECT_EQ(store.keys(rid), Json::array({"x"}));
    EXPECT_EQ(store.get_store("s.json"), rid);
    EXPECT_TRUE(store.close(rid));
    // A closed handle is refused, not quietly reopened, and the lookup by name below no longer
    // finds the store.
    EXPECT_THROW(store.get(rid, "x"), PluginError);
    EXPECT_EQ(store.get_store("s.json"), std::nullopt);
}

TEST_F(StoreFiles, RefusesPathsThatAreNotBareNames) {
    StoreService store(m_folder);
    // The backslash is refused as well, although Linux allows it in a file name.
    for (const char* name : {"", ".", "..", "../x.json", "/etc/passwd", "a/b.json", "a\\b.json"}) {
        EXPECT_THROW(store.load(name, options()), PluginError) << name;
    }
    EXPECT_FALSE(fs::exists(m_root / "x.json"));
}

TEST_F(StoreFiles, DamagedFileIsAnErrorWithoutItsContent) {
    write("connections.json", R"({"saved_connections": [{"password": "hunter2")");
    write("list.json", "[1, 2]");
    StoreService store(m_folder);
    // A plain try block instead of EXPECT_THROW, because the message itself is checked: it must
    // name the problem without quoting the file.
    try {
        store.load("connections.json", options());
        FAIL() << "a damaged file must not load";
    } catch (const PluginError& error) {
        EXPECT_EQ(std::string(error.what()).find("hunter2"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("not valid JSON"), std::string::npos) << error.what();
    }
    // Valid JSON, but a list; a store's top level has to be an object.
    EXPECT_THROW(store.load("list.json", options()), PluginError);
    // Nothing was overwritten.
    EXPECT_EQ(file_text("list.json"), "[1, 2]");
}

TEST_F(StoreFiles, UnreadableFileIsSetAsideForAFreshOne) {
    const std::string damaged = R"({"saved_connections": [{"id": "a"})";
    write("connections.json", damaged);
    write("good.json", R"({"k": 1})");
    StoreService store(m_folder);
    // The failed load must not leave a store registered, because set_aside leaves loaded files
    // alone.
    EXPECT_THROW(store.load("connections.json", options()), PluginError);

    const auto moved = store.set_aside("connections.json");
    ASSERT_TRUE(moved.has_value());
    EXPECT_EQ(moved->parent_path(), m_folder);
    // The new name is the old one plus a marker and a UTC time: eight digits, T, six digits and Z.
    EXPECT_TRUE(std::regex_match(moved->filename().string(),
                                 std::regex(R"(connections\.json\.unreadable-\d{8}T\d{6}Z)")))
        << *moved;
    EXPECT_EQ(file_text(moved->filename().string()), damaged);
    EXPECT_FALSE(fs::exists(m_folder / "connections.json"));

    // The fresh file starts from the defaults and is written by the next change.
    const auto rid = store.load("connections.json", options());
    EXPECT_EQ(store.get(rid, "saved_connections"), Json::array({Json::array(), true}));
    store.set(rid, "saved_connections", Json::array({{{"id", "b"}}}));
    EXPECT_EQ(Json::parse(file_text("connections.json"))["saved_connections"][0]["id"], "b");

    // A loaded, readable or missing file stays where it is.
    EXPECT_EQ(store.set_aside("connections.json"), std::nullopt);
    EXPECT_EQ(store.set_aside("good.json"), std::nullopt);
    EXPECT_EQ(store.set_aside("missing.json"), std::nullopt);
    EXPECT_EQ(file_text("good.json"), R"({"k": 1})");
    EXPECT_THROW(store.set_aside("../good.json"), PluginError);

    // A second damaged file within the same second gets a name of its own.
    write("list.json", "[1, 2]");
    // The first move frees the name, so a second damaged file can take it; the two moved files
    // must not overwrite each other even when their time stamps are equal.
    const auto first = store.set_aside("list.json");
    write("list.json", "[3]");
    const auto second = store.set_aside("list.json");
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_EQ(file_text(first->filename().string()), "[1, 2]");
    EXPECT_EQ(file_text(second->filename().string()), "[3]");
}

TEST_F(StoreFiles, PluginCommandsRunInArrivalOrder) {
    qdb::shell::PluginHost host;
    qdb::shell::add_store_commands(host, std::make_shared<StoreService>(m_folder));
    // Routes a command and returns a future without waiting, so many commands can be pending at
    // once. A failure is wrapped in an object with an "error" member, which keeps it apart from a
    // normal result.
    auto send = [&](const char* command, Json args) {
        // Shared with the reply, which may run after this lambda has returned.
        auto promise = std::make_shared<std::promise<Json>>();
        qdb::CallArgs call_args = std::move(args);
        qdb::Reply reply = [promise](bool ok, qdb::ReplyValue reply_value) {
            Json value = reply_value.json();
            promise->set_value(ok ? std::move(value) : Json{{"error", value}});
        };
        host.route(command, qdb::CallOrigin{}, call_args, reply);
        return promise->get_future();
    };
    const Json rid = send("plugin:store|load", Json{{"path", "order.json"}, {"options", options()}}).get();
    ASSERT_TRUE(rid.is_number_unsigned()) << rid;
    std::vector<std::future<Json>> pending;
    for (int i = 0; i < 50; ++i) pending.push_back(send("plugin:store|set", Json{{"rid", rid}, {"key", "n"}, {"value", i}}));
    // Sent while sets may still be pending. It can answer 49, the last value of the loop, only if
    // it runs after all fifty of them.
    auto last = send("plugin:store|get", Json{{"rid", rid}, {"key", "n"}});
    for (auto& p : pending) EXPECT_TRUE(p.get().is_null());
    EXPECT_EQ(last.get(), Json::array({49, true}));
    EXPECT_EQ(Json::parse(file_text("order.json"))["n"], 49);
    // A handle that was never given out results in an error reply naming it.
    EXPECT_EQ(send("plugin:store|get", Json{{"rid", 999}, {"key", "n"}}).get(),
              Json({{"error", "settings store 999 is not loaded"}}));
}

}  // namespace
