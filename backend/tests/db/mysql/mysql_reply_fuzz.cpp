// Mutated prepared-statement answers against the MySQL driver, case after
// case from a fixed seed; not part of the test runs (it takes minutes).
//   mysql_reply_fuzz [cases] [seed]
// Each case changes one answer (the prepare or the execution of one of three
// statements), calls the driver and holds what comes back: an error must be
// a Database error that shows no client memory; a success may only hold
// texts that the answer carried; the call after it must get the sound
// answer; no call may wait past a few seconds. Findings are printed with the
// case number; a crash shows as the last case printed. QDB_FUZZ_SHOW=1 prints
// the changed packets: `mysql_reply_fuzz 1 SEED+N` shows case N again.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <random>

#include "call_error.hpp"
#include "db/mysql/mysql.hpp"
#include "mysql_peer.hpp"

namespace qdb::test {
namespace {

using namespace std::chrono_literals;
using Stage = MySqlStatementPeer::Stage;

// Asks the driver for three sound answers first, then runs numbered cases, each with a new
// scripted server that spoils one answer on its way out. results() holds the sound packets by
// statement text, mutate() changes single packets, mutate_wire() changes the framed bytes, and
// run() judges the driver's text against the sound one and against the bytes sent. The random
// choices of a case come from one generator, so adding or moving a draw changes what a given seed
// shows. The statement texts are also the keys by which the edits find their target, so they must
// equal what the driver sends.
constexpr const char* kTables =
    "SELECT TABLE_NAME, TABLE_TYPE, TABLE_ROWS FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_SCHEMA = ? ORDER BY "
    "TABLE_NAME";
constexpr const char* kMixed = "SELECT mixed";

// Copies the bytes of a value as they lie in memory: 4 for 1.5f, 8 for 0.1. The protocol sends
// floating-point values little-endian, so this fits hosts with that byte order.
std::string bytes_of(const auto& value) {
    std::string out(sizeof value, '\0');
    std::memcpy(out.data(), &value, sizeof value);
    return out;
}

std::map<std::string, wire::Result> results() {
    std::map<std::string, wire::Result> r;
    r["SHOW DATABASES"] = {{{"Database", wire::kVarString, 256}},
                           {wire::row({wire::text("db")}), wire::row({wire::text("other")})}};
    // Row a has a count of 3 in eight bytes, and row b has a null count, so both forms of the
    // optional row count are decoded.
    r[kTables] = {{{"TABLE_NAME", wire::kVarString, 256},
                   {"TABLE_TYPE", wire::kVarString, 256},
                   {"TABLE_ROWS", wire::kLongLong, 21}},
                  {wire::row({wire::text("a"), wire::text("BASE TABLE"), wire::le(3, 8)}),
                   wire::row({wire::text("b"), wire::text("VIEW"), std::nullopt})}};
    const std::vector<wire::Column> mixed = {
        {"tiny", 1, 4},      {"small", 2, 6},        {"int", 3, 11},          {"big", 8, 20},
        {"float", 4, 12},    {"double", 5, 22},      {"dec", 246, 12, 0, 2},  {"date", 10, 10},
        {"datetime", 12, 19}, {"time", 11, 10},      {"text", 253, 40},       {"blob", 252, 65535, 0x80, 0, 63},
        {"json", 245, 0xffffffffu}, {"bit", 16, 16}, {"nothing", 253, 40},
    };
    // Entry i belongs to column i above, and its width must suit that column's type. Dates and
    // times start with their own length: 4 bytes for 2024-01-02, 7 with 03:04:05 added, and 8 for
    // the time (sign, four bytes of days, then hours, minutes, seconds). Strings with a zero byte
    // are given an explicit length, because a plain literal would end there.
    const std::vector<std::optional<std::string>> values = {
        wire::le(5, 1),
        wire::le(300, 2),
        wire::le(7, 4),
        wire::le(1ull << 40, 8),
        bytes_of(1.5f),
        bytes_of(0.1),
        wire::text("12.50"),
        "\x04" + wire::le(2024, 2) + "\x01\x02",
        "\x07" + wire::le(2024, 2) + "\x01\x02\x03\x04\x05",
        std::string("\x08\x00", 2) + wire::le(0, 4) + "\x03\x04\x05",
        wire::text("hello"),
        wire::text(std::string("\x00\xff", 2)),
        wire::text(R"({"a":1})"),
        wire::text("\x01\x02"),
        std::nullopt,
    };
    r[kMixed] = {mixed, {wire::row(values), wire::row(values)}};
    return r;
}

// The driver call of each statement, its answer as one text.
std::string call(MySqlDriver& driver, int statement) {
    switch (statement) {
        case 0: {
            std::string out;
            for (const auto& n : driver.list_databases()) out += n + "|";
            return out;
        }
        case 1: {
            std::string out;
            // The sound answer reads a/BASE TABLE/3|b/VIEW/-| with a dash for a missing count.
            // run() splits the text at these two separators again.
            for (const auto& t : driver.list_tables("d"))
                out += t.name + "/" + t.tableType + "/" + (t.rowCount ? std::to_string(*t.rowCount) : "-") + "|";
            return out;
        }
        default: return driver.execute_query(kMixed, std::nullopt).rows.text();
    }
}

// The index is the statement number of call() and of the sound answers, so the order must be the
// same in all three places.
const char* kStatements[] = {"SHOW DATABASES", kTables, kMixed};

// An error that is not a Database error counts as a finding and in none of the four outcome
// counts. One case can add several findings.
struct Tally {
    int same = 0, changed = 0, malformed = 0, other_error = 0, findings = 0;
    std::map<std::string, int> errors;
};

// Picks bytes at the borders of the protocol's length encoding: 0xfa is the last one-byte value,
// 0xfb means null, and 0xfc, 0xfd and 0xfe announce lengths of 2, 3 and 8 bytes. 0x7f and 0x80 lie
// on either side of the sign bit.
std::string special(std::mt19937& rng) {
    static const unsigned char kBytes[] = {0x00, 0x01, 0x7f, 0x80, 0xfa, 0xfb, 0xfc, 0xfd, 0xfe, 0xff};
    return std::string(1, static_cast<char>(kBytes[rng() % sizeof kBytes]));
}

// One change to the packets of an answer.
void mutate(std::vector<std::string>& p, std::mt19937& rng) {
    // A first change may have erased the last packet before a second one runs, and a remainder by
    // zero is undefined.
    if (p.empty()) return;
    const std::size_t i = rng() % p.size();
    std::string& b = p[i];
    switch (rng() % 8) {
        case 0:
            if (!b.empty()) b[rng() % b.size()] = special(rng)[0];
            break;
        case 1:
            if (!b.empty()) b[rng() % b.size()] = static_cast<char>(rng());
            break;
        // Cuts one to three bytes. The minimum keeps the unsigned subtraction from wrapping: a
        // packet of 2 bytes with a cut of 3 becomes empty.
        case 2: b.resize(b.size() - std::min<std::size_t>(b.size(), 1 + rng() % 3)); break;
        case 3:
            for (int n = 1 + rng() % 4; n > 0; --n) b += static_cast<char>(rng());
            break;
        // After the erase b no longer refers to this packet, so nothing may use it past this
        // point.
        case 4: p.erase(p.begin() + static_cast<std::ptrdiff_t>(i)); break;
        case 5: p.insert(p.begin() + static_cast<std::ptrdiff_t>(i), b); break;
        // An OK or EOF packet in an odd place can end a column list or the rows too early.
        case 6: b = rng() % 2 ? wire::ok() : wire::eof(); break;
        default: {
            // A length-encoded integer of every size at a random place.
            if (b.empty()) break;
            const std::size_t at = rng() % b.size();
            // The leading byte and the number of bytes after it (0 to 8) are drawn separately, so
            // the announced length often disagrees with what follows: 0xfe promises eight bytes
            // and may get three.
            b.replace(at, 1, special(rng) + wire::le(rng(), static_cast<int>(rng() % 9)));
            break;
        }
    }
}

// Works on the framed bytes, where each packet has a header of three length bytes and a sequence
// number. Fewer than 4 bytes hold no full header and are left alone.
void mutate_wire(std::string& w, std::mt19937& rng) {
    if (w.size() < 4) return;
    switch (rng() % 3) {
        case 0: w.resize(rng() % w.size()); break;                                // cut anywhere
        // Adding 1 to 3 to a byte can never give the old value back, so the sequence number is
        // wrong for certain.
        case 1: w[3] = static_cast<char>(w[3] + 1 + rng() % 3); break;            // sequence number
        default: w[rng() % 3] = static_cast<char>(rng()); break;                  // first header's length
    }
}

// These words belong to what the client sends while it logs in and sets up its session, and none
// of the sound answers contains them. Finding one in a result means that old buffer contents were
// taken for the answer.
bool shows_client_memory(const std::string& text) {
    return text.find("PIPES_AS_CONCAT") != std::string::npos || text.find("time_zone") != std::string::npos ||
           text.find("mysql_native_password") != std::string::npos;
}

int run(int cases, unsigned seed) {
    const auto table = results();
    std::vector<std::string> sound(3);
    {
        // This peer has no edits, so its texts are the reference for every case. The block closes
        // driver and peer before the cases begin.
        MySqlStatementPeer peer(table);
        MySqlDriver driver = MySqlDriver::connect(peer_profile(peer.port()));
        for (int s = 0; s < 3; ++s) sound[static_cast<std::size_t>(s)] = call(driver, s);
    }
    Tally tally;
    for (int n = 0; n < cases; ++n) {
        // Case 12 of seed 47 draws from 59, just as case 0 of seed 59 does, so a case can be run
        // again without those before it.
        std::mt19937 rng(seed + static_cast<unsigned>(n));
        const int statement = static_cast<int>(rng() % 3);
        // One case in four changes the prepare answer, the others the execution.
        const Stage stage = rng() % 4 == 0 ? Stage::Prepare : Stage::Execute;
        const bool on_wire = rng() % 5 == 0;
        std::string sent;  // every byte the peer sent
        // Set once the target answer has gone out. Later answers then pass unchanged, which the
        // check of the next call relies on.
        auto done = std::make_shared<bool>(false);
        const std::string target = kStatements[statement];
        // Changes packets before they are framed and leaves the flag alone: edit_wire, which sees
        // the same answer afterwards, is the one that sets it. Cases meant for the wire are
        // skipped here.
        auto edit = [&, done](const std::string& sql, Stage st, std::vector<std::string>& p) {
            if (*done || sql != target || st != stage || on_wire) return;
            mutate(p, rng);
            if (rng() % 3 == 0) mutate(p, rng);
            if (std::getenv("QDB_FUZZ_SHOW")) {
                for (const std::string& b : p) {
                    for (unsigned char c : b) std::printf("%02x", c);
                    std::printf("\n");
                }
            }
        };
        auto edit_wire = [&, done](const std::string& sql, Stage st, std::string& w) {
            if (*done || sql != target || st != stage) {
                sent += w;
                return false;
            }
            *done = true;
            if (on_wire) mutate_wire(w, rng);
            // Recorded after the change, so a text that the mutation itself produced counts as
            // carried by the answer.
            sent += w;
            return on_wire;
        };
        // The flush matters: after a crash, a buffered case number would be lost.
        std::cout << "case " << n << std::endl;
        MySqlStatementPeer peer(table, edit, edit_wire);
        peer.close_when_idle(400ms);
        MySqlDriver driver = MySqlDriver::connect(peer_profile(peer.port()));
        // Runs on its own thread so that the wait can be timed. The \"ok:\" prefix keeps an answer
        // apart from an error text, whatever the answer contains.
        auto first = std::async(std::launch::async, [&] {
            std::string answer;
            const std::string error = error_of([&] { answer = call(driver, statement); });
            return error == "no error" ? "ok:" + answer : error;
        });
        if (first.wait_for(10s) != std::future_status::ready) {
            std::cout << "FINDING case " << n << ": the call waited past 10 s" << std::endl;
            // Returning would not help: the destructor of a future from std::async waits for its
            // call, which is the very call that hangs.
            std::abort();
        }
        const std::string got = first.get();
        auto finding = [&](const std::string& what) {
            ++tally.findings;
            std::cout << "FINDING case " << n << " (" << target.substr(0, 20) << ", "
                      << (stage == Stage::Prepare ? "prepare" : "execute") << "): " << what << "\n  " << got
                      << std::endl;
        };
        if (shows_client_memory(got)) finding("client memory in the answer");
        if (got.rfind("ok:", 0) == 0) {
            const std::string answer = got.substr(3);
            // The same answer is a fair outcome, as a change can hit bytes that do not affect the
            // text.
            if (answer == sound[static_cast<std::size_t>(statement)]) ++tally.same;
            else ++tally.changed;
            // Every text a listing returns came from the answer.
            if (statement < 2) {
                // Takes the listing apart at its separators: db|other| gives db and other. Dashes
                // and pure numbers are skipped because call() writes them itself and the answer
                // holds no such text. The mixed query is left out, since its values are largely
                // formatted from binary.
                std::size_t from = 0;
                while (from < answer.size()) {
                    std::size_t to = answer.find_first_of("|/", from);
                    if (to == std::string::npos) to = answer.size();
                    const std::string piece = answer.substr(from, to - from);
                    if (!piece.empty() && piece != "-" && sent.find(piece) == std::string::npos &&
                        piece.find_first_not_of("0123456789") != std::string::npos)
                        finding("a text the answer did not hold: " + piece);
                    from = to + 1;
                }
            }
        } else if (got.rfind("Database error: ", 0) != 0) {
            finding("not a Database error");
        } else {
            const std::string key = got.substr(0, got.find(':', 60) == std::string::npos ? got.size() : 90);
            if (got.find("malformed reply") != std::string::npos) ++tally.malformed;
            else ++tally.other_error;
            // Cut to 110 characters, so that long messages with the same start are counted
            // together.
            ++tally.errors[got.substr(0, 110)];
            (void)key;
        }
        // The next call: a sound answer on a sound connection.
        std::string next;
        // Runs after failures as well as successes: whether the driver kept its connection or
        // opened another, the unchanged answer must come through whole.
        const std::string error = error_of([&] { next = call(driver, statement); });
        if (error != "no error" || next != sound[static_cast<std::size_t>(statement)])
            finding("the next call got " + (error != "no error" ? error : next));
    }
    std::cout << "\ncases " << cases << ": same answer " << tally.same << ", another answer " << tally.changed
              << ", malformed-reply errors " << tally.malformed << ", other errors " << tally.other_error
              << ", findings " << tally.findings << "\n";
    for (const auto& [text, count] : tally.errors) std::cout << "  " << count << "  " << text << "\n";
    // The exit status is 1 as soon as there is one finding, so a script can tell the outcome
    // without reading the output.
    return tally.findings == 0 ? 0 : 1;
}

}  // namespace
}  // namespace qdb::test

int main(int argc, char** argv) {
    // atoi turns text that is no number into 0, and with 0 cases the loop is skipped and the run
    // ends with status 0.
    const int cases = argc > 1 ? std::atoi(argv[1]) : 2000;
    const unsigned seed = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 47;
    return qdb::test::run(cases, seed);
}
