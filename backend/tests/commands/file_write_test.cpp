/*
 * These tests drive validated_write_file against a fresh temporary folder and check both its
 * refusal texts and what ends up on disk. Nearly every check goes through one helper that turns a
 * thrown DbError into its message and a successful write into empty text, so comparing with ""
 * means the write went through. The tests then read the file back, or list the folder to see that
 * nothing else was left there. Two tests change process-wide state, the umask and the current
 * directory, and put it back themselves.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "commands/file_write.hpp"
#include "db/error.hpp"

namespace qdb {
namespace {

namespace fs = std::filesystem;

class WriteFileTest : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX within tmpl itself, so the name has to be a writable array and
    // m_dir can be taken from it only after the call.
    void SetUp() override {
        char tmpl[] = "/tmp/qdb-write-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    // remove_all goes down into subfolders and removes a symbolic link as a link, so the folders
    // and links some tests plant need no cleanup of their own.
    void TearDown() override { fs::remove_all(m_dir); }

    std::string path(const std::string& name) const { return (m_dir / name).string(); }

    // Returns the refusal's message, or "" when the write succeeded. Each DbError must be of kind
    // InvalidInput, which covers failures of the write itself as well as rejected paths. An
    // exception of another type passes through and fails the test.
    std::string refusal(const std::string& target, std::string_view content = "x") {
        try {
            validated_write_file(target, content);
        } catch (const DbError& e) {
            EXPECT_EQ(e.kind(), DbError::Kind::InvalidInput);
            return e.message();
        }
        return "";
    }

    // Binary mode and a copy of the whole buffer keep line ends and bytes as they are. A file that
    // can't be opened also reads as "".
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Files in the folder besides the given one: no temporary file may linger.
    std::vector<std::string> others(const std::string& keep) const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(m_dir))
            if (e.path().filename() != keep) out.push_back(e.path().filename().string());
        return out;
    }

    fs::path m_dir;
};

// Some targets break more than one rule, and the expected text shows which check comes first:
// a/../b.csv also lies under a folder that was never made, yet the traversal is reported, and "/"
// has no extension, yet the parent is reported.
TEST_F(WriteFileTest, RefusalsInOrder) {
    struct Case {
        std::string target;
        std::string expected;
    };
    const std::string allowed = "Allowed: csv, json, sql, txt, md, log";
    // The name .csv counts as a name without an extension, so it gets the same '.' text as
    // "report" and "report.".
    const std::vector<Case> cases = {
        {"", "File path is empty"},
        {path("a/../b.csv"), "Path traversal ('..') is not allowed"},
        {"../b.csv", "Path traversal ('..') is not allowed"},
        {"/", "File path has no parent directory"},
        {path("missing/out.csv"), "Parent directory does not exist: " + path("missing")},
        {path("report.exe"), "File extension '.exe' is not allowed. " + allowed},
        {path("report"), "File extension '.' is not allowed. " + allowed},
        {path(".csv"), "File extension '.' is not allowed. " + allowed},
        {path("report."), "File extension '.' is not allowed. " + allowed},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.target), c.expected) << c.target;
    // No file has an empty name, so others("") lists the whole folder: a refused write must leave
    // nothing at all behind.
    EXPECT_TRUE(others("").empty());
}

// The text is one byte over the limit of 268435456 (256 * 1024 * 1024). With an empty path as
// well, the path is what gets reported.
TEST_F(WriteFileTest, SizeLimitCountsBytesAndComesAfterTheEmptyPath) {
    const std::string big(268435457, 'x');
    EXPECT_EQ(refusal("", big), "File path is empty");
    EXPECT_EQ(refusal(path("big.csv"), big), "File content exceeds the 268435456 byte limit");
    // Dropping the first byte gives exactly 268435456 bytes, which is still accepted. The view
    // avoids a second copy of the large text.
    EXPECT_EQ(refusal(path("ok.csv"), std::string_view(big).substr(1)), "");
    EXPECT_EQ(fs::file_size(path("ok.csv")), 268435456u);
}

// The extension is matched without regard to case, while the name on disk keeps its capitals. Two
// dots inside a name are no traversal: a..b.csv passes, and so does ..csv, whose extension is
// .csv.
TEST_F(WriteFileTest, WritesExactBytesAndKeepsTheNamesCase) {
    EXPECT_EQ(refusal(path("report.CSV"), "a,b\r\nç,\"x\"\r\n"), "");
    EXPECT_EQ(read(path("report.CSV")), "a,b\r\nç,\"x\"\r\n");
    EXPECT_EQ(refusal(path("a..b.csv"), ""), "");
    EXPECT_EQ(read(path("a..b.csv")), "");
    EXPECT_EQ(refusal(path("..csv"), "z"), "");
}

// The old content is longer than the new, so writing over it without truncation would leave its
// tail after "[]".
TEST_F(WriteFileTest, ReplacesWholeAndLeavesNoTemporaryFile) {
    std::ofstream(path("out.json")) << "a much longer old content";
    EXPECT_EQ(refusal(path("out.json"), "[]"), "");
    EXPECT_EQ(read(path("out.json")), "[]");
    EXPECT_TRUE(others("out.json").empty());
}

// If the writer opened .out.csv.tmp and followed the link, "new" would land in victim.txt.
TEST_F(WriteFileTest, PlantedLinkAtTheOldTemporaryNameIsNotFollowed) {
    std::ofstream(path("victim.txt")) << "keep";
    fs::create_symlink(path("victim.txt"), path(".out.csv.tmp"));
    EXPECT_EQ(refusal(path("out.csv"), "new"), "");
    EXPECT_EQ(read(path("victim.txt")), "keep");
    EXPECT_EQ(read(path("out.csv")), "new");
}

// A file can't be renamed over a directory, so the write gets past the path checks and fails at
// its last step. The directory must survive, and the temporary file must be gone.
TEST_F(WriteFileTest, FailedRenameLeavesTargetAndNoTemporaryFile) {
    fs::create_directory(path("target.csv"));
    std::ofstream(path("target.csv/inside")) << "x";
    const std::string message = refusal(path("target.csv"), "new");
    EXPECT_TRUE(message.starts_with("Failed to write file: ")) << message;
    EXPECT_TRUE(fs::is_directory(path("target.csv")));
    EXPECT_TRUE(others("target.csv").empty());
}

// The parent exists, so the missing-parent refusal doesn't apply. It is the system that rejects a
// path leading through a plain file.
TEST_F(WriteFileTest, ParentThatIsAFileFailsAtTheWrite) {
    std::ofstream(path("plain")) << "x";
    const std::string message = refusal(path("plain/out.csv"));
    EXPECT_TRUE(message.starts_with("Failed to write file: Not a directory")) << message;
}

// A new file gets 0666 less the umask: 077 gives 0600, 022 gives 0644 and 002 gives 0664. A
// replaced file keeps its own mode, such as 0644 under umask 077, though the replacement is a new
// file.
TEST_F(WriteFileTest, NewFilesFollowTheUmaskAndReplacedFilesKeepTheirMode) {
    struct Case {
        mode_t umask;
        std::optional<fs::perms> existing;
        fs::perms expected;
    };
    using fs::perms;
    const std::vector<Case> cases = {
        {077, std::nullopt, perms::owner_read | perms::owner_write},
        {022, std::nullopt, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read},
        {002, std::nullopt,
         perms::owner_read | perms::owner_write | perms::group_read | perms::group_write | perms::others_read},
        {077, perms::owner_read | perms::owner_write | perms::group_read | perms::others_read,
         perms::owner_read | perms::owner_write | perms::group_read | perms::others_read},
        {022, perms::owner_read | perms::owner_write, perms::owner_read | perms::owner_write},
    };
    // umask returns the former value, kept here for the end of the test. Zero stays in force
    // between cases, so only the write under test runs with the case's mask.
    const mode_t before = ::umask(0);
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own name, or a case that expects a new file would find the one before
        // it.
        const std::string target = path("out" + std::to_string(n++) + ".csv");
        if (c.existing) {
            std::ofstream(target) << "old";
            fs::permissions(target, *c.existing);
        }
        ::umask(c.umask);
        EXPECT_EQ(refusal(target, "new"), "");
        ::umask(0);
        EXPECT_EQ(fs::status(target).permissions(), c.expected) << target;
    }
    ::umask(before);
}

// A name without a folder must not fail for want of a parent. The current directory belongs to the
// whole process, so it is restored before the folder is deleted in TearDown.
TEST_F(WriteFileTest, BareNameLandsInTheCurrentDirectory) {
    const fs::path before = fs::current_path();
    fs::current_path(m_dir);
    EXPECT_EQ(refusal("orders.csv", "1"), "");
    fs::current_path(before);
    EXPECT_EQ(read(path("orders.csv")), "1");
}

}  // namespace
}  // namespace qdb
