// The driver's libmongoc functions that the library's headers leave out: a
// copy of the library that hides one (its symbol made local, so that no
// lookup finds it) fails each MongoDB connect with an error, while the
// program goes on, SQLite included.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The file of the libmongoc this program runs with.
fs::path loaded_libmongoc() {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(&mongoc_init), &info) || !info.dli_fname) return {};
    return fs::canonical(info.dli_fname);
}

// Makes the dynamic symbol `name` of the ELF image local; false when it has none of that name.
bool hide_symbol(std::string& image, const std::string& name) {
    if (image.size() < sizeof(Elf64_Ehdr)) return false;
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.data());
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.data() + header->e_shoff);
    for (int i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNSYM) continue;
        const char* names = image.data() + sections[sections[i].sh_link].sh_offset;
        auto* symbols = reinterpret_cast<Elf64_Sym*>(image.data() + sections[i].sh_offset);
        bool hidden = false;
        for (std::size_t s = 0; s < sections[i].sh_size / sizeof(Elf64_Sym); ++s) {
            if (symbols[s].st_shndx == SHN_UNDEF || name != names + symbols[s].st_name) continue;
            symbols[s].st_info = ELF64_ST_INFO(STB_LOCAL, ELF64_ST_TYPE(symbols[s].st_info));
            hidden = true;
        }
        return hidden;
    }
    return false;
}

struct ProbeRun {
    int status = -1;
    std::string output;
};

ProbeRun run_command(const std::string& command) {
    ProbeRun result;
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (!pipe) return result;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) result.output += buffer;
    const int status = pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace

TEST(MongoPrivateSymbols, ALibraryWithoutOneFailsMongoConnectsAlone) {
    const fs::path library = loaded_libmongoc();
    ASSERT_FALSE(library.empty());
    char pattern[] = "/tmp/qdb-mongoc-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    for (const char* symbol : {"_mongoc_client_pool_set_stream_initiator", "mongoc_client_default_stream_initiator",
                               "_mongoc_host_list_from_string_with_err"}) {
        SCOPED_TRACE(symbol);
        std::string image = file_bytes(library);
        ASSERT_TRUE(hide_symbol(image, symbol));
        const fs::path libs = dir / symbol;
        fs::create_directories(libs);
        std::ofstream(libs / "libmongoc-1.0.so.0", std::ios::binary) << image;
        const ProbeRun probe = run_command("LD_LIBRARY_PATH=" + libs.string() + " " + QDB_MONGO_SYMBOL_PROBE + " " +
                              (dir / "probe.db").string());
        const std::string refused = "mongo: Database error: The installed libmongoc lacks " + std::string(symbol) +
                                    ", which MongoDB connections need (libmongoc 1.23 has it)\n";
        EXPECT_EQ(probe.status, 0) << probe.output;
        EXPECT_EQ(probe.output, refused + "sqlite: [42]\n" + refused);
    }
    // The library as it is, for comparison.
    const ProbeRun whole = run_command(std::string(QDB_MONGO_SYMBOL_PROBE) + " " + (dir / "probe.db").string());
    EXPECT_EQ(whole.status, 0) << whole.output;
    EXPECT_EQ(whole.output, "mongo: answered\nsqlite: [42]\nmongo: answered\n");
    fs::remove_all(dir);
}
