/*
 * Runs the credential commands by name and checks their answers both with and without a secret
 * service. Environment variables choose the half that runs: the RealSecretService tests need
 * QDB_SECRET_SERVICE, the last test needs QDB_NO_SECRET_SERVICE, and otherwise they skip.
 * Throughout, a missing entry has to be a success holding null, while a store that can't be read
 * has to be a failure whose text holds no secret.
 */
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <future>
#include <random>

#include "app/dispatcher.hpp"
#include "commands/args.hpp"
#include "db/error.hpp"
#include "shell/credentials.hpp"

namespace {

using qdb::DbError;
using qdb::Json;

// Two random numbers make a clash with entries already in the keyring unlikely, so a test can
// expect a new id to have no entry.
std::string fresh_id() {
    std::random_device random;
    return "test-profile-" + std::to_string(random()) + std::to_string(random());
}

// Runs one credential command the way the dispatcher does.
std::pair<bool, Json> run(const std::string& name, Json args) {
    // Looks the handler up by name and turns its outcome into a pair: true with the value it
    // returned, or false with the error text. DbError is caught first so that its display() text,
    // the one the tests compare, is used instead of what().
    for (auto& [command, handler] : qdb::shell::credential_commands()) {
        if (command != name) continue;
        const qdb::CallArgs call_args = std::move(args);
        try {
            return {true, handler(qdb::Args(name, call_args))};
        } catch (const DbError& error) {
            return {false, Json(error.display())};
        } catch (const std::exception& error) {
            return {false, Json(error.what())};
        }
    }
    // An unknown name fails the test but still returns, so the caller's own comparisons run too.
    ADD_FAILURE() << "no command " << name;
    return {false, nullptr};
}

class RealSecretService : public ::testing::Test {
protected:
    // Skipping in SetUp keeps the test body from running, so nothing touches a keyring unless the
    // variable is set.
    void SetUp() override {
        if (!std::getenv("QDB_SECRET_SERVICE")) GTEST_SKIP() << "run under with_keyring.sh";
    }
};

TEST_F(RealSecretService, SaveLoadReplaceDelete) {
    const std::string id = fresh_id();
    EXPECT_EQ(run("load_secret", Json{{"id", id}}), std::make_pair(true, Json(nullptr)));

    // The password has a space, an @ and a non-ASCII letter, so the round trip also covers text
    // encoding.
    const Json secrets = {{"password", "p@ss w\u00f6rd"}, {"connectionString", "mongodb://u:p@h/db"}};
    EXPECT_EQ(run("save_secret", Json{{"id", id}, {"secrets", secrets}}), std::make_pair(true, Json(nullptr)));
    EXPECT_EQ(run("load_secret", Json{{"id", id}}), std::make_pair(true, secrets));

    const Json replaced = {{"password", "second"}};
    // A save replaces the whole entry: the comparison below is of the full object, so a
    // connectionString left from the first save would fail it.
    run("save_secret", Json{{"id", id}, {"secrets", replaced}});
    EXPECT_EQ(run("load_secret", Json{{"id", id}}).second, replaced);

    // Entries are kept apart by id.
    const std::string other = fresh_id();
    run("save_secret", Json{{"id", other}, {"secrets", {{"password", "other"}}}});
    EXPECT_EQ(run("load_secret", Json{{"id", id}}).second, replaced);

    EXPECT_EQ(run("delete_secret", Json{{"id", id}}), std::make_pair(true, Json(nullptr)));
    EXPECT_EQ(run("load_secret", Json{{"id", id}}).second, nullptr);
    EXPECT_EQ(run("delete_secret", Json{{"id", id}}), std::make_pair(true, Json(nullptr)));  // none: no error
    EXPECT_EQ(run("load_secret", Json{{"id", other}}).second, Json({{"password", "other"}}));
    run("delete_secret", Json{{"id", other}});
}

TEST_F(RealSecretService, ALockedEntryIsAnErrorNotMissing) {
    const std::string id = fresh_id();
    // Stops here if the save fails, since a later failed load would then prove nothing about
    // locking.
    ASSERT_TRUE(run("save_secret", Json{{"id", id}, {"secrets", {{"password", "kept"}}}}).first);
    // Lock every collection; with no one to answer the unlock prompt the entry stays locked.
    GError* error = nullptr;
    ::SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_NE(service, nullptr) << (error ? error->message : "");
    GList* collections = secret_service_get_collections(service);
    // The call returns how many objects were locked, or -1 on error; with none locked, the load
    // below would simply succeed.
    ASSERT_GT(secret_service_lock_sync(service, collections, nullptr, nullptr, &error), 0) << (error ? error->message : "");
    const auto locked = run("load_secret", Json{{"id", id}});
    EXPECT_FALSE(locked.first) << locked.second;
    EXPECT_EQ(locked.second.dump().find("kept"), std::string::npos);
    // The list and the references it holds belong to the caller, so both are released.
    g_list_free_full(collections, g_object_unref);
    g_object_unref(service);
}

TEST_F(RealSecretService, RefusesBadArguments) {
    const struct {
        const char* command;
        Json args;
        const char* text;
    } cases[] = {
        {"save_secret", Json{{"id", "x"}, {"secrets", {{"password", 5}}}}, "Invalid input: Secret member password is not a text"},
        {"save_secret", Json{{"id", "x"}, {"secrets", "pw"}}, "Invalid input: Secrets must be an object of texts"},
        {"load_secret", Json{{"id", ""}}, "Invalid input: Profile id is empty"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.command, c.args), std::make_pair(false, Json(c.text))) << c.args;
    const auto missing = run("save_secret", Json{{"id", "x"}});
    EXPECT_FALSE(missing.first);
    EXPECT_NE(missing.second.get<std::string>().find("secrets"), std::string::npos);
}

TEST(CredentialsUnavailable, FailWithAClearTextAndNoSecret) {
    if (!std::getenv("QDB_NO_SECRET_SERVICE")) GTEST_SKIP() << "run with no session bus";
    const auto saved = run("save_secret", Json{{"id", "x"}, {"secrets", {{"password", "hunter2"}}}});
    EXPECT_FALSE(saved.first);
    const std::string text = saved.second.get<std::string>();
    // With position 0, rfind can match only at the start, so the prefix is fixed while the detail
    // after it may vary.
    EXPECT_EQ(text.rfind("Database error: The credential store is not available: saving a profile's secrets: ", 0), 0u)
        << text;
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    const auto loaded = run("load_secret", Json{{"id", "x"}});
    EXPECT_FALSE(loaded.first);  // never "no entry", which would let the caller rewrite it
    EXPECT_FALSE(run("delete_secret", Json{{"id", "x"}}).first);
}

}  // namespace
