// The driver against a scripted server whose prepared-statement answers are
// malformed in ways no correct server's are: each call fails with a text
// that says what was wrong, shows nothing of the client's memory and leaves
// no connection behind that could answer the next call.
#include <gtest/gtest.h>

#include "call_error.hpp"
#include "db/mysql/mysql.hpp"
#include "db/pool.hpp"
#include "mysql_peer.hpp"

namespace qdb::test {
namespace {

using wire::Column;
using Stage = MySqlStatementPeer::Stage;

constexpr const char* kShowDatabases = "SHOW DATABASES";

std::map<std::string, wire::Result> databases() {
    return {{kShowDatabases,
             {{{"Database", wire::kVarString, 256}},
              {wire::row({wire::text("db")}), wire::row({wire::text("other")})}}}};
}

std::string listed(MySqlDriver& driver) {
    std::string out;
    for (const std::string& name : driver.list_databases()) out += (out.empty() ? "" : ",") + name;
    return out;
}

TEST(MySqlReplies, AWellFormedListingIsRead) {
    MySqlStatementPeer peer(databases());
    MySqlDriver driver = MySqlDriver::connect(peer_profile(peer.port()));
    EXPECT_EQ(listed(driver), "db,other");
    EXPECT_EQ(listed(driver), "db,other");
}

// Changes the first execution's answer only, so that the call after it
// shows whether a stale or broken connection was lent again.
MySqlStatementPeer::EditPackets first_execution(std::function<void(std::vector<std::string>&)> edit) {
    auto done = std::make_shared<bool>(false);
    return [edit, done](const std::string&, Stage stage, std::vector<std::string>& packets) {
        if (stage != Stage::Execute || *done) return;
        *done = true;
        edit(packets);
    };
}

// Packet 0 is the column count, 1 the column, 2 its EOF, 3 and 4 the rows.
constexpr std::size_t kColumnPacket = 1;
constexpr std::size_t kFirstRow = 3;
constexpr std::size_t kLengthByte = 2;  // after the row's header and null map

TEST(MySqlReplies, AMalformedListingFailsTheCallAndOnlyThatCall) {
    struct Case {
        const char* what;
        std::function<void(std::vector<std::string>&)> edit;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"an 8-byte length past the packet",
         [](auto& p) { p[kFirstRow][kLengthByte] = '\xfe'; },
         "column `Database` of row 1 runs past the end of its packet"},
        {"a 3-byte length taken from the bytes after it",
         [](auto& p) { p[kFirstRow][kLengthByte] = '\xfd'; },
         "column `Database` of row 1 runs past the end of its packet"},
        {"a 2-byte length",
         [](auto& p) { p[kFirstRow][kLengthByte] = '\xfc'; },
         "column `Database` of row 1 runs past the end of its packet"},
        {"an OK packet in place of a row",
         [](auto& p) { p[kFirstRow] = wire::ok(); },
         "row 1 has 4 bytes after its last value"},
        {"a row missing its last byte",
         [](auto& p) { p[kFirstRow].pop_back(); },
         "column `Database` of row 1 runs past the end of its packet"},
        {"a row that is not a row",
         [](auto& p) { p[kFirstRow][0] = '\x07'; },
         "row 1 does not begin as a row"},
        {"a row read as the wrong type",
         [](auto& p) { p[kFirstRow] = wire::row({wire::le(7, 4)}); },
         "column `Database` of row 1 runs past the end of its packet"},
        {"a column count of 8 bytes",
         [](auto& p) { p[0] = wire::lenenc(400'000'000); },
         "the reply announces more than 65535 columns"},
        {"a column count of 3 bytes",
         [](auto& p) { p[0] = wire::lenenc(70'000); },
         "the reply announces more than 65535 columns"},
        {"a row with a byte after its last value",
         [](auto& p) { p[kFirstRow] += 'x'; },
         "row 1 has 1 byte after its last value"},
        // Connector/C gives up on these without an error text of its own.
        {"a column count above the prepared one",
         [](auto& p) { p[0] = wire::lenenc(2); },
         "the client library could not read it and gave no reason"},
        {"a column definition of one byte",
         [](auto& p) { p[kColumnPacket] = "\xfe"; },
         "the client library could not read it and gave no reason"},
        {"a column of a type no server sends",
         [](auto& p) { p[kColumnPacket] = wire::column_definition({"Database", 100, 256}); },
         "column `Database` has the unknown type 100"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MySqlStatementPeer peer(databases(), first_execution(c.edit));
        MySqlDriver driver = MySqlDriver::connect(peer_profile(peer.port()));
        const std::string error = error_of([&] { listed(driver); });
        EXPECT_EQ(error, "Database error: error communicating with database: malformed reply from the server: " +
                             c.error);
        EXPECT_EQ(error.find("PIPES_AS_CONCAT"), std::string::npos);
        EXPECT_EQ(listed(driver), "db,other") << "the next call is answered from a sound connection";
        EXPECT_EQ(peer.executions(), 2);
    }
}

// The first answer comes with a second one behind it, as if sent twice: the
// second must not be taken for the answer to the next call.
TEST(MySqlReplies, AnAnswerSentTwiceIsNotReadAsTheNextOne) {
    auto stale = std::make_shared<bool>(false);
    MySqlStatementPeer peer(databases(), {}, [stale](const std::string&, Stage stage, std::string& bytes) {
        if (stage != Stage::Execute || *stale) return false;
        *stale = true;
        std::string again = bytes;
        const std::size_t at = again.find("other");
        again.replace(at, 5, "stale");
        bytes += again;
        return false;
    });
    MySqlDriver driver = MySqlDriver::connect(peer_profile(peer.port()));
    EXPECT_EQ(listed(driver), "db,other");
    EXPECT_EQ(listed(driver), "db,other");
    EXPECT_EQ(peer.executions(), 2);
}

// An error packet in place of the answer's first packet, the rest of the
// answer behind it: the error is the call's answer, the rest no other's.
TEST(MySqlReplies, AnErrorAheadOfAnAnswerLeavesNothingForTheNextCall) {
    for (const Stage stage : {Stage::Prepare, Stage::Execute}) {
        SCOPED_TRACE(stage == Stage::Prepare ? "prepare" : "execute");
        auto done = std::make_shared<bool>(false);
        MySqlStatementPeer peer(databases(), [&, done](const std::string&, Stage st, std::vector<std::string>& p) {
            if (st != stage || *done) return;
            *done = true;
            p.insert(p.begin(), "\xff\x15\x04#42000refused");
        });
        MySqlDriver driver = MySqlDriver::connect(peer_profile(peer.port()));
        EXPECT_EQ(error_of([&] { listed(driver); }), "Database error: error returned from database: 1045 (42000): refused");
        EXPECT_EQ(listed(driver), "db,other");
    }
}

// Values after a lying length: Connector/C would parse the whole row, and
// follow the length to the next value, before the driver sees any of it.
TEST(MySqlReplies, ALyingLengthBeforeOtherValuesFailsTheCall) {
    constexpr const char* kTables =
        "SELECT TABLE_NAME, TABLE_TYPE, TABLE_ROWS FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = ? ORDER BY "
        "TABLE_NAME";
    std::map<std::string, wire::Result> results;
    results[kTables] = {{{"TABLE_NAME", wire::kVarString, 256}, {"TABLE_TYPE", wire::kVarString, 256},
                         {"TABLE_ROWS", wire::kLongLong, 21}},
                        {wire::row({wire::text("a"), wire::text("BASE TABLE"), wire::le(3, 8)}),
                         wire::row({wire::text("b"), wire::text("VIEW"), std::nullopt})}};
    constexpr std::size_t kRows = 5;  // after the count, three columns and their EOF
    for (const std::size_t row : {0u, 1u}) {
        for (const char length : {'\xfe', '\xfd', '\xfc'}) {
            SCOPED_TRACE(std::to_string(row + 1) + ": " + std::to_string(static_cast<unsigned char>(length)));
            MySqlStatementPeer peer(results,
                                    first_execution([&](auto& p) { p[kRows + row][kLengthByte] = length; }));
            MySqlDriver driver = MySqlDriver::connect(peer_profile(peer.port()));
            EXPECT_EQ(error_of([&] { driver.list_tables("d"); }),
                      "Database error: error communicating with database: malformed reply from the server: "
                      "column `TABLE_NAME` of row " + std::to_string(row + 1) + " runs past the end of its packet");
            EXPECT_EQ(driver.list_tables("d").size(), 2u);
        }
    }
}

// A server sends the columns anew with every execution, and after the table
// changed they differ from the prepared ones: the rows are read, and held,
// as the execution's columns say.
TEST(MySqlReplies, ColumnsThatChangedSincePreparingAreReadAsSent) {
    const std::string sql = "SELECT n FROM t";
    std::map<std::string, wire::Result> results;
    results[sql] = {{{"n", wire::kVarString, 20}}, {wire::row({wire::text("seven")})}};
    MySqlStatementPeer peer(results, [](const std::string&, Stage stage, std::vector<std::string>& p) {
        if (stage != Stage::Execute) return;
        p[kColumnPacket] = wire::column_definition({"n", wire::kLong, 11});
        p[kFirstRow] = wire::row({wire::le(7, 4)});
    });
    MySqlDriver driver = MySqlDriver::connect(peer_profile(peer.port()));
    const QueryResult r = driver.execute_query(sql, std::nullopt);
    EXPECT_EQ(r.rows.text(), "[7]");
    ASSERT_EQ(r.columns.size(), 1u);
    EXPECT_EQ(r.columns[0].dataType, "INT");
}

// A column's declared length is no bound on its values: servers send longer
// ones in ordinary answers (a DECIMAL(5,5) with its leading zero, a SHOW
// ENGINE status, a JSON text of bytes). Only the packet bounds a value.
TEST(MySqlReplies, ValuesLongerThanTheirColumnsDeclareAreRead) {
    const std::string sql = "SELECT price, name, qty FROM t";
    const std::string long_name(700, 'n');
    for (const std::uint32_t length : {1u, 6u, 67u, 71u}) {
        SCOPED_TRACE(length);
        std::map<std::string, wire::Result> r;
        r[sql] = {{{"price", wire::kNewDecimal, length, 0, 5}, {"name", wire::kVarString, length * 3},
                   {"qty", wire::kLong, 1}},
                  {wire::row({wire::text("-0.50000"), wire::text(long_name), wire::le(7, 4)}),
                   wire::row({wire::text("-" + std::string(64, '9') + ".9"), wire::text("x"), wire::le(8, 4)})}};
        MySqlStatementPeer peer(r);
        MySqlDriver driver = MySqlDriver::connect(peer_profile(peer.port()));
        EXPECT_EQ(driver.execute_query(sql, std::nullopt).rows.text(),
                  "[\"-0.50000\",\"" + long_name + "\",7],[\"-" + std::string(64, '9') + ".9\",\"x\",8]");
    }
}

// Catalogue rows are read by position: an answer of other columns is
// refused before its rows are read, and only that call fails.
TEST(MySqlReplies, CatalogueAnswersOfOtherColumnsAreRefused) {
    constexpr const char* kTables =
        "SELECT TABLE_NAME, TABLE_TYPE, TABLE_ROWS FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = ? ORDER BY "
        "TABLE_NAME";
    constexpr const char* kColumns =
        "SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE, COLUMN_KEY FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_SCHEMA = "
        "? AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION";
    constexpr const char* kForeignKeys =
        "SELECT TABLE_NAME, COLUMN_NAME, REFERENCED_TABLE_NAME, REFERENCED_COLUMN_NAME FROM "
        "information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = ? AND REFERENCED_TABLE_NAME IS NOT NULL ORDER BY "
        "TABLE_NAME, COLUMN_NAME";
    const auto texts = [](std::vector<std::string> names) {
        wire::Result r;
        std::vector<std::optional<std::string>> values;
        for (const std::string& n : names) {
            r.columns.push_back({n, wire::kVarString, 64});
            values.push_back(wire::text("v"));
        }
        r.rows = {wire::row(values), wire::row(values)};
        return r;
    };
    wire::Result tables_as_numbers{{{"TABLE_NAME", wire::kLong, 11}, {"TABLE_TYPE", wire::kVarString, 64},
                                    {"TABLE_ROWS", wire::kLongLong, 21}},
                                   {wire::row({wire::le(5, 4), wire::text("BASE TABLE"), wire::le(3, 8)})}};
    wire::Result rows_as_text{{{"TABLE_NAME", wire::kVarString, 64}, {"TABLE_TYPE", wire::kVarString, 64},
                               {"TABLE_ROWS", wire::kVarString, 64}},
                              {wire::row({wire::text("a"), wire::text("BASE TABLE"), wire::text("245")})}};
    struct Case {
        const char* sql;
        wire::Result result;
        std::function<void(MySqlDriver&)> call;
        std::string error;
    };
    const std::vector<Case> cases = {
        {kTables, texts({"TABLE_NAME", "TABLE_TYPE"}), [](MySqlDriver& d) { d.list_tables("d"); },
         "the table list has 2 columns, not 3"},
        {kTables, tables_as_numbers, [](MySqlDriver& d) { d.list_tables("d"); },
         "column `TABLE_NAME` of the table list is not a text"},
        {kTables, rows_as_text, [](MySqlDriver& d) { d.list_tables("d"); },
         "column `TABLE_ROWS` of the table list is not an integer"},
        {kColumns, texts({"COLUMN_NAME", "DATA_TYPE"}), [](MySqlDriver& d) { d.list_columns("d", "t"); },
         "the column list has 2 columns, not 4"},
        {kColumns, texts({"A", "B", "C", "D", "E"}), [](MySqlDriver& d) { d.list_columns("d", "t"); },
         "the column list has 5 columns, not 4"},
        {kForeignKeys, texts({"TABLE_NAME"}), [](MySqlDriver& d) { d.list_foreign_keys("d"); },
         "the foreign key list has 1 columns, not 4"},
        {kShowDatabases, texts({"Database", "Other"}), [](MySqlDriver& d) { d.list_databases(); },
         "the database list has 2 columns, not 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        std::map<std::string, wire::Result> results = databases();
        results[c.sql] = c.result;
        MySqlStatementPeer peer(results);
        MySqlDriver driver = MySqlDriver::connect(peer_profile(peer.port()));
        EXPECT_EQ(error_of([&] { c.call(driver); }),
                  "Database error: error communicating with database: malformed reply from the server: " + c.error);
        if (c.sql != std::string(kShowDatabases)) {
            EXPECT_EQ(listed(driver), "db,other");
        }
    }
}

// An error packet shorter than its code, marker and SQL state: the library
// would take the state and the message from bytes past the packet.
TEST(MySqlReplies, AnErrorPacketShorterThanItsFieldsIsMalformed) {
    for (const std::string& error : {std::string("\xff\x15\x04#42", 6), std::string("\xff\x15\x04#", 4),
                                     std::string("\xff\x15\x04#4200", 8)}) {
        SCOPED_TRACE(error.size());
        for (const Stage stage : {Stage::Prepare, Stage::Execute}) {
            auto done = std::make_shared<bool>(false);
            MySqlStatementPeer peer(databases(), [&, done](const std::string&, Stage st, std::vector<std::string>& p) {
                if (st != stage || *done) return;
                *done = true;
                p = {error};
            });
            MySqlDriver driver = MySqlDriver::connect(peer_profile(peer.port()));
            EXPECT_EQ(error_of([&] { listed(driver); }),
                      "Database error: error communicating with database: malformed reply from the server: "
                      "an error packet of " + std::to_string(error.size()) + " bytes ends inside its SQL state");
            EXPECT_EQ(listed(driver), "db,other");
        }
    }
    // The shortest whole one: an empty message.
    auto done = std::make_shared<bool>(false);
    MySqlStatementPeer peer(databases(), [done](const std::string&, Stage st, std::vector<std::string>& p) {
        if (st != Stage::Execute || *done) return;
        *done = true;
        p = {std::string("\xff\x15\x04#28000", 9)};
    });
    MySqlDriver driver = MySqlDriver::connect(peer_profile(peer.port()));
    EXPECT_EQ(error_of([&] { listed(driver); }), "Database error: error returned from database: 1045 (28000): ");
}

}  // namespace
}  // namespace qdb::test
