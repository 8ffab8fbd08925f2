/*
 * Checks a path and its content, then replaces the target by way of a temporary file. The checks
 * cover length, '..' components, the parent directory and the extension, and nothing is created
 * until they have passed. Writing then follows a fixed order: create, copy the mode, write, sync,
 * close, rename, sync the directory. TempFile holds the descriptor and the temporary name
 * throughout, so an early return cleans up through its destructor.
 */
#include "commands/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>

#include "db/error.hpp"

namespace qdb {

namespace {

// This is 256 MiB, counted in bytes and not characters; content of exactly this size passes.
constexpr std::size_t kMaxContentBytes = 268435456;
// Entries are lower case and without the dot, to match what extension_of returns. Their order is
// also the order in the refusal text.
constexpr std::array<std::string_view, 6> kAllowedExtensions = {"csv", "json", "sql",
                                                                 "txt", "md",   "log"};

struct SplitPath {
    std::optional<std::string> parent;  // none for "/" and the like
    std::string name;                   // last component
};

// Works on the text alone. "/a//b.csv" gives parent "/a" and name "b.csv", "/b.csv" gives parent
// "/", and a bare "b.csv" gives an empty parent, which stands for the current directory.
SplitPath split_path(std::string_view path) {
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (trimmed == "/") return {std::nullopt, ""};
    const auto slash = trimmed.rfind('/');
    if (slash == std::string_view::npos) return {std::string(), std::string(trimmed)};
    std::string_view parent = trimmed.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    if (parent.empty()) parent = "/";
    return {std::string(parent), std::string(trimmed.substr(slash + 1))};
}

// Compares whole components, so "a/../b.csv" is caught while "a..b.csv" passes. The end of the
// path counts as a separator, so a final ".." is seen too.
bool has_traversal(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// "" when the name has no extension (no dot, or only a leading one).
std::string extension_of(const std::string& name) {
    // Only the last dot counts: "data.old.CSV" gives "csv", and "data." gives "".
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    std::string ext = name.substr(dot + 1);
    // Folds ASCII letters only, so the result does not depend on the locale.
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

std::string os_error(int code) {
    char buffer[256];
    // This relies on the GNU strerror_r, which returns the text and may leave the buffer unused;
    // the POSIX variant returns an int and would not compile here.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

// Owns an open descriptor and a file name, and the destructor releases whichever is still held.
// close() and keep() each give up one of them, so it is not released a second time.
class TempFile {
public:
    ~TempFile() {
        if (m_fd >= 0) ::close(m_fd);
        if (!m_path.empty()) ::unlink(m_path.c_str());
    }
    int create(const std::string& directory, const std::string& name) {
        std::random_device entropy;
        int err = EEXIST;
        // Only a name already taken is retried, with a new suffix and at most 100 times. Any other
        // error ends the loop and is returned.
        for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
            // Two 32-bit values as 8 hex digits each make 16 characters, plus the terminating
            // null.
            char suffix[17];
            std::snprintf(suffix, sizeof suffix, "%08x%08x", entropy(), entropy());
            // The file sits in the target's own directory because rename cannot move a file across
            // file systems.
            const std::string candidate = directory + "/." + name + "." + suffix;
            // O_EXCL: a planted file or link is never opened. 0666 lets the
            // umask decide a new file's mode, as for any file the user creates.
            m_fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (m_fd >= 0) {
                m_path = candidate;
                return 0;
            }
            err = errno;
        }
        return err;
    }
    int fd() const { return m_fd; }
    const std::string& path() const { return m_path; }
    int close() {
        const int rc = ::close(m_fd);
        // Cleared even when close fails: Linux has released the descriptor by then, and closing
        // the number again could hit a file another thread has just opened.
        m_fd = -1;
        return rc == 0 ? 0 : errno;
    }
    void keep() { m_path.clear(); }

private:
    int m_fd = -1;
    std::string m_path;
};

// Writes beside the target and renames over it: the target is either
// unchanged or completely new; the temporary file never outlives a failure.
// Returns the failing step's error text, or nothing on success.
std::optional<std::string> write_file_atomic(const std::string& path, std::string_view content,
                                             const SplitPath& split) {
    if (split.name.empty() || split.name == "." || split.name == "..") return "no file name";
    const std::string directory = split.parent && !split.parent->empty() ? *split.parent : ".";

    TempFile temp;
    if (int err = temp.create(directory, split.name)) return os_error(err);

    struct stat existing {};
    // The rename puts a new file in the target's place, so an existing target's permission bits
    // are copied first. The mask drops the file type bits. With no existing target, the mode from
    // creation stays.
    if (::stat(path.c_str(), &existing) == 0) ::fchmod(temp.fd(), existing.st_mode & 07777);

    const char* data = content.data();
    std::size_t left = content.size();
    // write may take fewer bytes than offered, so the loop advances by what was written, and it
    // repeats a call interrupted by a signal. Empty content skips the loop and yields an empty
    // file.
    while (left > 0) {
        const ssize_t written = ::write(temp.fd(), data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // The data must be on disk before the name changes over; otherwise a crash soon after the
    // rename could leave the target empty or short.
    if (::fsync(temp.fd()) != 0) return os_error(errno);
    // Closed here and not in the destructor, because some file systems report write errors only on
    // close.
    if (int err = temp.close()) return os_error(err);
    if (::rename(temp.path().c_str(), path.c_str()) != 0) return os_error(errno);
    // The temporary name is gone after the rename, so the destructor must no longer unlink it.
    temp.keep();

    // Syncing the directory makes the rename itself last through a crash. The target is already
    // replaced by now, so a failure here is not reported.
    const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        ::fsync(dir_fd);
        ::close(dir_fd);
    }
    return std::nullopt;
}

}  // namespace

void validated_write_file(const std::string& path, std::string_view content) {
    if (path.empty()) throw DbError::invalid_input("File path is empty");
    if (content.size() > kMaxContentBytes)
        throw DbError::invalid_input("File content exceeds the " + std::to_string(kMaxContentBytes) +
                                     " byte limit");
    if (has_traversal(path)) throw DbError::invalid_input("Path traversal ('..') is not allowed");
    const SplitPath split = split_path(path);
    if (!split.parent) throw DbError::invalid_input("File path has no parent directory");
    struct stat info {};
    // An empty parent means the current directory and needs no check.
    if (!split.parent->empty() && ::stat(split.parent->c_str(), &info) != 0)
        throw DbError::invalid_input("Parent directory does not exist: " + *split.parent);
    const std::string ext = extension_of(split.name);
    bool allowed = false;
    for (auto e : kAllowedExtensions) allowed = allowed || ext == e;
    if (!allowed) {
        std::string list;
        for (auto e : kAllowedExtensions) {
            if (!list.empty()) list += ", ";
            list += e;
        }
        throw DbError::invalid_input("File extension '." + ext + "' is not allowed. Allowed: " + list);
    }
    // Operating system failures also leave as invalid-input errors, with the failing step's text.
    if (auto failure = write_file_atomic(path, content, split))
        throw DbError::invalid_input("Failed to write file: " + *failure);
}

}  // namespace qdb
