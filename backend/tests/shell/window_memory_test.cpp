// The window lets go of a large answer once the page has it: the same answer
// handed over as texts again and again, under Xvfb, leaves the program's
// resident memory where the first reads put it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <fstream>
#include <limits>

#include "shell/app_config.hpp"
#include "shell/window.hpp"

namespace qdb::shell {
const AssetTable& reads_fixture_assets();
}

namespace {

using qdb::Json;
using namespace qdb::shell;

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "VmRSS:" && status >> value) return value;
        status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
}

constexpr int kReads = 10;  // as many as the page makes
constexpr std::size_t kPiece = 2 << 20;
constexpr std::size_t kPieces = 8;
constexpr long kAnswerKib = static_cast<long>(kPiece * kPieces / 1024);

TEST(WindowMemory, LetsGoOfLargeAnswersHandedOverAsTexts) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display (run under xvfb-run)";
    auto assets = std::make_shared<const AssetServer>(reads_fixture_assets(), std::string(kContentSecurityPolicy));
    DesktopWindow window;
    std::optional<Json> report;
    std::vector<long> resident;
    bool timed_out = false;
    auto call = [&](std::string command, const qdb::CallOrigin&, std::string body, qdb::Reply reply) {
        if (command == "fixture_large") {
            // Narrow JSON text in pieces of the size a large result comes in.
            qdb::TextPieces pieces;
            for (std::size_t i = 0; i < kPieces; ++i)
                pieces.push_back((i == 0 ? "[\"" : "") + std::string(kPiece, 'p') + (i + 1 == kPieces ? "\"]" : ""));
            reply(true, qdb::ReplyValue::from_pieces(std::move(pieces)));
        } else if (command == "fixture_mark") {
            resident.push_back(resident_kib());
            reply(true, nullptr);
        } else if (command == "fixture_report") {
            report = Json::parse(body);
            reply(true, nullptr);
            gtk_main_quit();
        } else {
            reply(false, Json("Command " + command + " not found"));
        }
    };
    window.open(assets, call, [](int, int) {});
    g_timeout_add_seconds(90, [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }, &timed_out);
    gtk_main();

    ASSERT_FALSE(timed_out) << "the page never reported; reads seen: " << resident.size();
    ASSERT_FALSE(report->contains("error")) << *report;
    const long whole = static_cast<long>(kPiece * kPieces) + 4;
    EXPECT_EQ((*report)["sizes"], Json(std::vector<long>(kReads, whole)));
    ASSERT_EQ(resident.size(), static_cast<std::size_t>(kReads));
    // The first reads set the heap's size; each answer kept would add its own.
    const long grown = resident.back() - resident[1];
    EXPECT_LT(grown, 2 * kAnswerKib) << "resident KiB after each read:" << ::testing::PrintToString(resident);
}

}  // namespace
