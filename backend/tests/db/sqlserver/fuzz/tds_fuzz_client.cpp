// The client side of tds_fuzz.py: one driver's life against the address
// given, each call's outcome a line on standard output.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "db/driver.hpp"
#include "db/error.hpp"
#include "db/sqlserver/sqlserver.hpp"

namespace {

void step(const char* name, const std::function<std::string()>& call) {
    std::string line;
    try {
        line = std::string("ok ") + call();
    } catch (const qdb::DbError& e) {
        line = "err " + e.display();
    }
    // Whole, NULs included: a value may hold one.
    std::printf("%s: ", name);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::printf("\n");
    std::fflush(stdout);
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: tds_fuzz_client HOST PORT USER\n");
        return 2;
    }
    qdb::set_answer_bound(std::chrono::seconds(3));
    qdb::ConnectionConfig profile;
    profile.id = "fuzz";
    profile.name = "fuzz";
    profile.driver = qdb::DriverType::SqlServer;
    profile.host = argv[1];
    profile.port = static_cast<std::uint16_t>(std::stoi(argv[2]));
    profile.username = argv[3];
    profile.password = "pw";
    std::shared_ptr<qdb::SqlServerDriver> driver;
    step("connect", [&] {
        driver = qdb::SqlServerDriver::connect(profile, std::chrono::seconds(3));
        return std::string();
    });
    if (!driver) return 0;
    step("ping", [&] { driver->ping(); return std::string(); });
    step("databases", [&] { return joined(driver->list_databases()); });
    step("query", [&] {
        auto r = driver->execute_query("SELECT * FROM t", std::nullopt);
        return "[" + r.rows.text() + "]";
    });
    step("databases_again", [&] { return joined(driver->list_databases()); });
    return 0;
}
