#pragma once

// Running one statement on a pooled connection, and the simple result
// handlers the driver's operations use.

#include <functional>
#include <string_view>
#include <vector>

#include "db/mysql/mysql_connection.hpp"
#include "db/pool.hpp"

namespace qdb::mysql {

// Rows and counts are not wanted (USE, the ping, the changes).
class IgnoreResults final : public ResultHandler {
public:
    void on_columns(std::span<const Field>) override {}
    void on_row(std::span<const Cell>) override {}
    void on_ok(std::uint64_t affected) override { affected_rows += affected; }
    std::uint64_t affected_rows = 0;
};

// Each row with the columns of its result set; `check` (when given) sees
// each result's columns before its first row and may refuse them.
class EachRow final : public ResultHandler {
public:
    using Visit = std::function<void(std::span<const Field>, std::span<const Cell>)>;
    using Check = std::function<void(std::span<const Field>)>;
    explicit EachRow(Visit visit, Check check = {}) : m_visit(std::move(visit)), m_check(std::move(check)) {}
    void on_columns(std::span<const Field> fields) override {
        if (m_check) m_check(fields);
        m_fields.assign(fields.begin(), fields.end());
    }
    void on_row(std::span<const Cell> cells) override { m_visit(m_fields, cells); }
    void on_ok(std::uint64_t) override {}

private:
    Visit m_visit;
    Check m_check;
    std::vector<Field> m_fields;
};

// One connection for this one statement.
inline void run_statement(Pool<Connection>& pool, std::string_view sql, Params& params,
                          ResultHandler& out) {
    auto lease = pool.acquire();
    lease->run(sql, params, out);
}

}  // namespace qdb::mysql
