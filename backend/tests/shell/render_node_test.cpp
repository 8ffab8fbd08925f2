/*
 * Fills a temporary folder with device-like file names and checks that has_render_node says yes
 * only when a render node is among them; a missing folder counts as no.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "shell/window.hpp"

namespace fs = std::filesystem;

TEST(RenderNode, OnlyAnOpenableRenderNodeCounts) {
    struct Case {
        const char* name;
        std::vector<std::string> files;
        bool expected;
    };
    const Case cases[] = {
        {"no devices", {}, false},
        {"a card without a render node", {"card0"}, false},
        {"a render node", {"card0", "renderD128"}, true},
        {"a second render node", {"by-path", "renderD129"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The process id keeps parallel runs apart. All cases share this one path, so each has to
        // remove the folder before the next begins.
        const fs::path dir = fs::temp_directory_path() / ("qdb-dri-" + std::to_string(getpid()));
        fs::create_directories(dir);
        for (const std::string& file : c.files) std::ofstream(dir / file).put('\0');
        EXPECT_EQ(qdb::shell::has_render_node(dir.string()), c.expected);
        fs::remove_all(dir);
    }
    EXPECT_FALSE(qdb::shell::has_render_node("/nonexistent/dri"));
}
