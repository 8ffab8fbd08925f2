#pragma once

// The columns each table's last page was shown by, kept for the row edits:
// an edit is held against the names the user saw (values are bound by the
// kinds the server holds when the edit runs, read with it). A page read puts
// its columns in place. Each structure change of the program's counts a
// generation, after which connections prepare their
// statements anew (see Connection::forget_statement).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/mysql/mysql_connection.hpp"

namespace qdb::mysql {

class TableKinds {
public:
    using Fields = std::shared_ptr<const std::vector<Field>>;

    Fields find(std::string_view database, std::string_view table) const {
        // Every edit looks here: the key is built in a buffer kept per thread.
        static thread_local std::string k;
        put_key(k, database, table);
        std::lock_guard lock(m_mutex);
        auto it = m_tables.find(k);
        return it == m_tables.end() ? nullptr : it->second;
    }
    Fields keep(std::string_view database, std::string_view table, std::vector<Field> fields) {
        auto kept = std::make_shared<const std::vector<Field>>(std::move(fields));
        std::string k = key(database, table);
        std::lock_guard lock(m_mutex);
        if (m_tables.size() >= kLimit) m_tables.clear();  // a bound, not a policy: read again on demand
        m_tables.insert_or_assign(std::move(k), kept);
        return kept;
    }
    // A structure changed: the pages stay what the user saw.
    void structure_changed() noexcept { ++m_generation; }
    std::uint64_t generation() const noexcept { return m_generation.load(); }

private:
    static constexpr std::size_t kLimit = 1000;
    // The database's length first: no pair of names shares a key.
    static void put_key(std::string& k, std::string_view database, std::string_view table) {
        k.assign(std::to_string(database.size()));
        k += ':';
        k += database;
        k += table;
    }
    static std::string key(std::string_view database, std::string_view table) {
        std::string k;
        put_key(k, database, table);
        return k;
    }

    mutable std::mutex m_mutex;
    std::unordered_map<std::string, Fields> m_tables;
    std::atomic<std::uint64_t> m_generation{0};
};

}  // namespace qdb::mysql
