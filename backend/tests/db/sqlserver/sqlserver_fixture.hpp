#pragma once
// The scripted TDS peer that scripts/test starts (tds_peer.py; see
// scripts/lib/servers.sh): each test logs in as a user of its own, scripts
// the peer's answers for that user and reads back what the peer received.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "call_error.hpp"
#include "db/error.hpp"
#include "db/json.hpp"
#include "db/sqlserver/sqlserver.hpp"

namespace qdb::test {

inline std::string env_or(const char* name, std::string fallback = {}) {
    const char* value = std::getenv(name);
    return value && *value ? std::string(value) : fallback;
}

#define QDB_REQUIRE_MSSQL() \
    if (::qdb::test::env_or("QDB_MSSQL_DIR").empty()) GTEST_SKIP() << "QDB_MSSQL_DIR is not set (scripts/test sets it)"

inline std::uint16_t mssql_port(const char* name = "QDB_MSSQL_PORT") {
    return static_cast<std::uint16_t>(std::stoi(env_or(name, "0")));
}

inline std::string dump_rows(const QueryResult& r) { return "[" + r.rows.text() + "]"; }

// A column of a result, as the rows call describes it.
inline Json col(const char* name, const char* type) { return {{"name", name}, {"type", type}}; }

// One user of the peer: its script and its log.
class PeerUser {
public:
    PeerUser() {
        static std::mt19937_64 random{std::random_device{}()};
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        m_name = std::string("t_") + (info ? info->name() : "x") + "_" + std::to_string(random() % 1000000000);
        m_dir = env_or("QDB_MSSQL_DIR");
        script(Json::object());
    }
    ~PeerUser() {
        std::error_code ignored;
        std::filesystem::remove(script_path(), ignored);
        std::filesystem::remove(log_path(), ignored);
    }

    const std::string& name() const { return m_name; }

    // The peer reads the script anew at every request.
    void script(const Json& script) {
        const auto next = script_path().string() + ".next";
        std::ofstream(next) << dump_json(script);
        std::filesystem::rename(next, script_path());
        m_script = script;
    }
    // Adds one rule in front of the others.
    void answer(const std::string& match, Json respond, std::string kind = "") {
        Json s = m_script;
        Json rule = {{"match", match}, {"respond", std::move(respond)}};
        if (!kind.empty()) rule["kind"] = kind;
        Json rules = Json::array({rule});
        if (s.contains("rules"))
            for (auto& r : s["rules"]) rules.push_back(r);
        s["rules"] = rules;
        script(s);
    }
    void set(const std::string& key, Json value) {
        Json s = m_script;
        s[key] = std::move(value);
        script(s);
    }

    std::vector<Json> log(const std::string& event = "") const {
        std::vector<Json> out;
        std::ifstream in(log_path());
        std::string line;
        while (std::getline(in, line)) {
            Json entry = Json::parse(line, nullptr, false);
            if (entry.is_discarded()) continue;
            if (event.empty() || entry.value("event", "") == event) out.push_back(std::move(entry));
        }
        return out;
    }
    // The statement texts of the RPCs and batches, in order ("rpc: ..." / "batch: ...").
    std::vector<std::string> requests() const {
        std::vector<std::string> out;
        for (const auto& e : log()) {
            const std::string event = e.value("event", "");
            if (event == "batch") out.push_back("batch: " + e["sql"].get<std::string>());
            if (event == "rpc") out.push_back("rpc: " + e["params"][0]["value"].get<std::string>());
        }
        return out;
    }

    ConnectionConfig profile(std::uint16_t port = mssql_port()) const {
        ConnectionConfig c;
        c.id = "mssql-test";
        c.name = "mssql test";
        c.driver = DriverType::SqlServer;
        c.host = env_or("QDB_MSSQL_HOST", "127.0.0.1");
        c.port = port;
        c.username = m_name;
        c.password = "pw";
        return c;
    }

private:
    std::filesystem::path script_path() const { return std::filesystem::path(m_dir) / "scripts" / (m_name + ".json"); }
    std::filesystem::path log_path() const { return std::filesystem::path(m_dir) / "logs" / (m_name + ".jsonl"); }

    std::string m_name;
    std::string m_dir;
    Json m_script;
};

// A one-column, one-row answer.
inline Json result(Json columns, Json rows) {
    return Json::array({Json{{"result", {{"columns", std::move(columns)}, {"rows", std::move(rows)}}}}});
}

}  // namespace qdb::test
