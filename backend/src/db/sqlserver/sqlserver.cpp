// The SQL Server driver's pool, queries, catalogue and paging.
#include "db/sqlserver/sqlserver.hpp"

#include "db/sql_helpers.hpp"
#include "db/sqlserver/tds_client.hpp"

namespace qdb {

using mssql::Statement;
using mssql::TdsClient;

namespace {

constexpr std::string_view kListDatabasesSql =
    "SELECT name FROM sys.databases WHERE database_id > 4 ORDER BY name";

constexpr std::string_view kListTablesSql =
    "SELECT TABLE_NAME, TABLE_TYPE FROM {db}.INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = 'dbo' "
    "ORDER BY TABLE_NAME";

constexpr std::string_view kListColumnsSql =
    "SELECT c.COLUMN_NAME, c.DATA_TYPE, c.IS_NULLABLE, CAST(CASE WHEN pk.COLUMN_NAME IS NOT NULL "
    "THEN 1 ELSE 0 END AS BIT) AS IS_PRIMARY_KEY FROM {db}.INFORMATION_SCHEMA.COLUMNS c LEFT JOIN "
    "( SELECT ku.COLUMN_NAME FROM {db}.INFORMATION_SCHEMA.TABLE_CONSTRAINTS tc JOIN "
    "{db}.INFORMATION_SCHEMA.KEY_COLUMN_USAGE ku ON tc.CONSTRAINT_NAME = ku.CONSTRAINT_NAME WHERE "
    "tc.CONSTRAINT_TYPE = 'PRIMARY KEY' AND tc.TABLE_SCHEMA = 'dbo' AND tc.TABLE_NAME = @P1 ) pk "
    "ON c.COLUMN_NAME = pk.COLUMN_NAME WHERE c.TABLE_SCHEMA = 'dbo' AND c.TABLE_NAME = @P1 ORDER "
    "BY c.ORDINAL_POSITION";

// Each local column with the referenced column of the same position in its
// own constraint (joins on constraint names alone pair every column of a
// composite key with every referenced one).
constexpr std::string_view kListForeignKeysSql =
    "SELECT tp.name AS TABLE_NAME, cp.name AS COLUMN_NAME, tr.name AS REFERENCED_TABLE, cr.name AS "
    "REFERENCED_COLUMN FROM {db}.sys.foreign_key_columns fkc JOIN {db}.sys.foreign_keys fk ON "
    "fk.object_id = fkc.constraint_object_id JOIN {db}.sys.tables tp ON tp.object_id = "
    "fkc.parent_object_id JOIN {db}.sys.schemas sp ON sp.schema_id = tp.schema_id JOIN "
    "{db}.sys.columns cp ON cp.object_id = fkc.parent_object_id AND cp.column_id = "
    "fkc.parent_column_id JOIN {db}.sys.tables tr ON tr.object_id = fkc.referenced_object_id JOIN "
    "{db}.sys.columns cr ON cr.object_id = fkc.referenced_object_id AND cr.column_id = "
    "fkc.referenced_column_id WHERE sp.name = 'dbo' ORDER BY tp.name, cp.name, fk.name, "
    "fkc.constraint_column_id";

using Clock = std::chrono::steady_clock;

std::uint64_t elapsed_ms(Clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A catalogue cell by column name; empty when missing or NULL.
struct NamedColumns {
    explicit NamedColumns(DBPROCESS* p) {
        for (int c = 1; c <= dbnumcols(p); ++c) names.emplace_back(dbcolname(p, c) ? dbcolname(p, c) : "");
    }
    int find(std::string_view name) const {
        for (std::size_t i = 0; i < names.size(); ++i)
            if (names[i] == name) return static_cast<int>(i) + 1;
        return 0;
    }
    // A catalogue answer without the columns asked for is another request's.
    void require(TdsClient& client, std::initializer_list<std::string_view> wanted) const {
        for (auto name : wanted)
            if (find(name) == 0) client.answer_unfit();
    }
    std::vector<std::string> names;
};

std::optional<std::string> text_at(DBPROCESS* p, int column) {
    if (column <= 0) return std::nullopt;
    const int type = dbcoltype(p, column);
    if (type != SYBCHAR && type != SYBVARCHAR && type != SYBTEXT && type != SYBNTEXT &&
        type != SYBNVARCHAR)
        return std::nullopt;
    const BYTE* data = dbdata(p, column);
    if (!data) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(dbdatlen(p, column)));
}

std::string text_or_empty(DBPROCESS* p, const NamedColumns& cols, std::string_view name) {
    return text_at(p, cols.find(name)).value_or("");
}

bool bit_at(DBPROCESS* p, int column) {
    if (column <= 0) return false;
    const int type = dbcoltype(p, column);
    const BYTE* data = dbdata(p, column);
    return data && (type == SYBBIT || type == SYBBITN) && *data != 0;
}

}  // namespace

std::shared_ptr<SqlServerDriver> SqlServerDriver::connect(const ConnectionConfig& config,
                                                          std::chrono::seconds open_bound) {
    const mssql::TdsClientConfig settings = mssql::sqlserver_config(config);
    const std::string section =
        mssql::FreeTdsConf::instance().acquire(mssql::conf_section_body(settings, open_bound));
    auto driver = std::make_shared<SqlServerDriver>(PrivateTag{}, config, section, open_bound);
    // The first client logs in now and waits idle; a failure drops the driver.
    { auto first = driver->m_pool->acquire(); }
    return driver;
}

SqlServerDriver::SqlServerDriver(PrivateTag, ConnectionConfig profile, std::string section,
                                 std::chrono::seconds open_bound)
    : m_profile(std::move(profile)), m_section(std::move(section)), m_open_bound(open_bound) {
    ClientPool::Hooks hooks;
    // Every client is opened anew from the saved profile.
    hooks.open = [profile = m_profile, section = m_section, bound = m_open_bound, own = m_answer_bound,
                  stop = m_stop] {
        return std::make_unique<mssql::PooledTds>(
            mssql::PooledTds{TdsClient::open(mssql::sqlserver_config(profile), section, bound, own, stop)});
    };
    // A client whose connection died is closed, and the next demand opens a
    // new one, rather than failing every later call.
    hooks.is_healthy = [](mssql::PooledTds& c) { return c.client->healthy(); };
    hooks.reset = [](mssql::PooledTds& c) { return c.client->reset(); };
    PoolSettings settings;
    settings.max_size = kPoolSize;
    // Successive operations rotate through the idle clients.
    settings.idle_order = PoolSettings::IdleOrder::OldestFirst;
    // No time limit while waiting for a client, and clients live as long as
    // the driver: the bounds are far past any session.
    constexpr auto kNever = std::chrono::hours(24 * 365 * 10);
    settings.acquire_timeout = kNever;
    settings.idle_timeout = kNever;
    settings.max_lifetime = kNever;
    settings.upkeep_interval = kNever;
    m_pool = ClientPool::create(std::move(hooks), std::move(settings));
}

void SqlServerDriver::prepare_environment() { mssql::FreeTdsConf::instance(); }

SqlServerDriver::~SqlServerDriver() {
    m_pool.reset();
    mssql::FreeTdsConf::instance().release(m_section);
}

void SqlServerDriver::interrupt() {
    m_stop->store(true);
    m_pool->close();
}

SqlServerDriver::PooledClient SqlServerDriver::client(std::string_view database, bool bounded) {
    PooledClient lease(m_pool->acquire());
    lease->set_answer_bound(bounded ? std::optional(m_answer_bound) : std::nullopt);
    lease->use_database(database.empty() ? std::string_view(m_profile.database.value_or(""))
                                         : database);
    return lease;
}

std::size_t SqlServerDriver::open_clients() const { return m_pool->size(); }
std::size_t SqlServerDriver::idle_clients() const { return m_pool->idle_count(); }
std::size_t SqlServerDriver::waiting() const { return m_pool->waiting_count(); }

void SqlServerDriver::ping() {
    auto c = client({}, true);
    // The one row of one int 1: anything else answered another request.
    int ones = 0;
    c->call_rows(
        {"SELECT 1", {}},
        [&](DBPROCESS* p) {
            const BYTE* v = dbdata(p, 1);
            const bool one = v && dbdatlen(p, 1) == 4 && *reinterpret_cast<const DBINT*>(v) == 1;
            ones = one ? ones + 1 : 2;
        },
        [&](DBPROCESS* p) {
            if (dbnumcols(p) != 1 || dbcoltype(p, 1) != SYBINT4) c->answer_unfit();
        });
    if (ones != 1) c->answer_unfit();
}

QueryResult SqlServerDriver::execute_query(std::string_view query,
                                           std::optional<std::string_view> database) {
    const auto start = Clock::now();
    PooledClient lease(m_pool->acquire());
    TdsClient& c = *lease;
    c.set_answer_bound(std::nullopt);  // the user's statement may take as long as it takes
    // Not value_or(""): its string is a temporary the view would outlive.
    std::string_view wanted = m_profile.database ? std::string_view(*m_profile.database) : std::string_view();
    if (database) {
        mssql::sqlserver_quote_identifier("database", *database);
        wanted = *database;
    }
    c.use_database(wanted);
    c.may_hold_transaction = true;
    QueryResult out;
    if (mssql::statement_returns_rows(query)) {
        Clock::duration converting{};
        Clock::time_point answered = start;
        // The hand-back's rollback goes in the same request to the session.
        auto outcome = c.call_then_hand_back({std::string(query), {}}, &out.rows, &converting, &answered);
        out.executionTimeMs = elapsed_ms(answered - start - converting);
        if (!out.rows.empty()) out.columns = std::move(outcome.columns);
    } else {
        // A plain batch: db-lib hands over the count of each statement of a
        // batch, of an sp_executesql call only the last one.
        c.ran_user_batch = true;
        out.affectedRows = c.batch(std::string(query));
        out.executionTimeMs = elapsed_ms(Clock::now() - start);
    }
    return out;
}

std::vector<std::string> SqlServerDriver::list_databases() {
    auto c = client({}, true);
    std::vector<std::string> names;
    std::optional<NamedColumns> cols;
    c->call_rows(
        {std::string(kListDatabasesSql), {}},
        [&](DBPROCESS* p) {
            if (auto name = text_at(p, cols->find("name"))) names.push_back(std::move(*name));
        },
        [&](DBPROCESS* p) { cols.emplace(p).require(*c, {"name"}); });
    return names;
}

std::vector<TableInfo> SqlServerDriver::list_tables(std::string_view database) {
    const std::string db = mssql::sqlserver_quote_identifier("database", database);
    const std::string sql = mssql::with_database(kListTablesSql, db);
    auto c = client(database, true);
    std::vector<TableInfo> tables;
    std::optional<NamedColumns> cols;
    c->call_rows(
        {sql, {}},
        [&](DBPROCESS* p) {
            tables.push_back({text_or_empty(p, *cols, "TABLE_NAME"), text_or_empty(p, *cols, "TABLE_TYPE"),
                              std::nullopt});
        },
        [&](DBPROCESS* p) { cols.emplace(p).require(*c, {"TABLE_NAME", "TABLE_TYPE"}); });
    return tables;
}

std::vector<ColumnInfo> SqlServerDriver::list_columns(std::string_view database,
                                                      std::string_view table) {
    const std::string db = mssql::sqlserver_quote_identifier("database", database);
    const std::string sql = mssql::with_database(kListColumnsSql, db);
    auto c = client(database, true);
    std::vector<ColumnInfo> columns;
    std::optional<NamedColumns> cols;
    c->call_rows(
        {sql, {std::string(table)}},
        [&](DBPROCESS* p) {
            columns.push_back({text_or_empty(p, *cols, "COLUMN_NAME"), text_or_empty(p, *cols, "DATA_TYPE"),
                               text_or_empty(p, *cols, "IS_NULLABLE") == "YES",
                               bit_at(p, cols->find("IS_PRIMARY_KEY"))});
        },
        [&](DBPROCESS* p) { cols.emplace(p).require(*c, {"COLUMN_NAME", "DATA_TYPE", "IS_NULLABLE", "IS_PRIMARY_KEY"}); });
    return columns;
}

std::vector<ForeignKeyInfo> SqlServerDriver::list_foreign_keys(std::string_view database) {
    const std::string db = mssql::sqlserver_quote_identifier("database", database);
    const std::string sql = mssql::with_database(kListForeignKeysSql, db);
    auto c = client(database, true);
    std::vector<ForeignKeyInfo> keys;
    std::optional<NamedColumns> cols;
    c->call_rows(
        {sql, {}},
        [&](DBPROCESS* p) {
            keys.push_back({text_or_empty(p, *cols, "TABLE_NAME"), text_or_empty(p, *cols, "COLUMN_NAME"),
                            text_or_empty(p, *cols, "REFERENCED_TABLE"),
                            text_or_empty(p, *cols, "REFERENCED_COLUMN")});
        },
        [&](DBPROCESS* p) { cols.emplace(p).require(*c, {"TABLE_NAME", "COLUMN_NAME", "REFERENCED_TABLE", "REFERENCED_COLUMN"}); });
    return keys;
}

QueryResult SqlServerDriver::get_rows(std::string_view database, std::string_view table,
                                      std::uint32_t limit, std::uint32_t offset,
                                      const std::vector<FilterCondition>& filters) {
    const WhereClause where = build_where_clause(filters, '[', ']', PlaceholderStyle::AtP);
    const std::string qualified = mssql::qualified_table(database, table);
    // The key first: a page ordered by nothing may repeat or skip rows.
    const std::vector<ColumnInfo> catalogue = list_columns(database, table);
    std::vector<std::string> key;
    for (const auto& column : catalogue)
        if (column.isPrimaryKey) key.push_back(column.name);
    Statement statement{mssql::page_sql(qualified, where, key, limit, offset), {}};
    for (const auto& value : where.values) statement.params.emplace_back(value);

    QueryResult out;
    const auto start = Clock::now();
    Clock::duration converting{};
    auto outcome = client(database)->call(statement, &out.rows, &converting);
    out.executionTimeMs = elapsed_ms(Clock::now() - start - converting);
    if (!out.rows.empty()) out.columns = std::move(outcome.columns);
    merge_column_flags(out.columns, catalogue);
    return out;
}

}  // namespace qdb
