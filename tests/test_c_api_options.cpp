// The options of the file jobs: a destination folder (by name, and on POSIX
// by descriptor) under which stored names are restored by the usual rules,
// outputs that may not replace a file, and restores that make no backup.
// Each case compares the whole folder with what it should hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include "c_contexts.h"
#include "file_snapshot.h"
#include "kelb/kelb.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using kelb::test::read_file;
using kelb::test::snapshot;
using kelb::test::temp_cwd;
using kelb::test::write_file;

using kelb::test::contexts;

// A compressed file in the current folder that stores stored_name.
void archive(kelb_compressor* c, const std::string& kel, const std::string& stored_name, const std::string& text)
{
    void* out = nullptr;
    size_t len = 0;
    ASSERT_EQ(kelb_compress_alloc(c, text.data(), text.size(), stored_name.c_str(), 0, &out, &len), KELB_OK);
    write_file(kel, std::string(static_cast<const char*>(out), len));
    kelb_free(out);
}

kelb_file_options options(const char* folder = nullptr, int flags = 0)
{
    kelb_file_options o;
    kelb_file_options_init(&o);
    o.folder = folder;
    o.flags = flags;
    return o;
}

TEST(CApiOptions, StoredNamesAreRestoredUnderTheFolderByTheUsualRules)
{
    temp_cwd cwd;
    contexts x;
    fs::create_directories("dest/sub");
    const struct {
        const char* stored;
        const char* restored; // under dest
    } cases[] = {
        {"a.txt", "a.txt"},
        {"sub/b.txt", "sub/b.txt"},
        {"/sub/c.txt", "sub/c.txt"},
        {"../../d.txt", "d.txt"},
        {"./sub/./e.txt", "sub/e.txt"},
        // ".." is dropped, not followed back.
        {"sub/../f.txt", "sub/f.txt"},
    };
    for (const auto& k : cases) {
        archive(x.c, "in.kel", k.stored, k.stored);
        const kelb_file_options o = options("dest");
        kelb_file_info info;
        ASSERT_EQ(kelb_expand_file_ex(x.e, "in.kel", &o, &info), KELB_OK)
            << k.stored << ": " << kelb_expander_last_error(x.e)->reason;
        EXPECT_STREQ(info.output_name, k.restored);
        EXPECT_EQ(read_file(std::string("dest/") + k.restored), k.stored);
    }
    // Nothing outside the folder: the current one holds only the archive.
    std::map<std::string, std::string> outside = snapshot(".");
    for (auto it = outside.begin(); it != outside.end();)
        it = it->first.rfind("dest", 0) == 0 ? outside.erase(it) : std::next(it);
    EXPECT_EQ(outside.size(), 1u);
    EXPECT_EQ(outside.count("in.kel"), 1u);

    // The folders of a stored name are never made; a missing destination
    // is the system's error.
    archive(x.c, "in.kel", "none/f.txt", "f");
    kelb_file_options o = options("dest");
    EXPECT_EQ(kelb_expand_file_ex(x.e, "in.kel", &o, nullptr), KELB_IO_ERROR);
    o = options("missing");
    EXPECT_EQ(kelb_expand_file_ex(x.e, "in.kel", &o, nullptr), KELB_IO_ERROR);
    EXPECT_STREQ(kelb_expander_last_error(x.e)->file, "missing");

    // Compression writes a relative output name under the folder; the
    // input stays relative to the current one.
    write_file("plain.txt", "plain text");
    o = options("dest/sub");
    kelb_file_info info;
    ASSERT_EQ(kelb_compress_file_ex(x.c, "plain.txt", nullptr, 0, &o, &info), KELB_OK);
    EXPECT_STREQ(info.output_name, "plain.kel");
    EXPECT_TRUE(fs::exists("dest/sub/plain.kel"));
    EXPECT_FALSE(fs::exists("plain.kel"));
}

TEST(CApiOptions, BadOptionsAreRefused)
{
    temp_cwd cwd;
    contexts x;
    archive(x.c, "in.kel", "a.txt", "a");
    kelb_file_options o = options();
    o.size = sizeof o - 1;
    EXPECT_EQ(kelb_expand_file_ex(x.e, "in.kel", &o, nullptr), KELB_BAD_ARGS);
    o = options(nullptr, 4);
    EXPECT_EQ(kelb_expand_file_ex(x.e, "in.kel", &o, nullptr), KELB_BAD_ARGS);
    o = options();
    o.folder_fd = -2;
    EXPECT_EQ(kelb_compress_file_ex(x.c, "in.kel", "x.kel", 0, &o, nullptr), KELB_BAD_ARGS);
    EXPECT_EQ(kelb_expand_file_ex(x.e, nullptr, nullptr, nullptr), KELB_BAD_ARGS);
    EXPECT_FALSE(fs::exists("a.txt"));
    // NULL options are the defaults.
    EXPECT_EQ(kelb_expand_file_ex(x.e, "in.kel", nullptr, nullptr), KELB_OK);
    EXPECT_EQ(read_file("a.txt"), "a");
}

TEST(CApiOptions, NoOverwriteLeavesAnExistingOutputAlone)
{
    temp_cwd cwd;
    contexts x;
    archive(x.c, "in.kel", "a.txt", "restored");
    write_file("a.txt", "mine");
    write_file("src.txt", "source");
    write_file("src.kel", "older archive");
    const auto before = snapshot(".");
    kelb_file_options o = options(nullptr, KELB_NO_OVERWRITE);
    EXPECT_EQ(kelb_expand_file_ex(x.e, "in.kel", &o, nullptr), KELB_EXISTS);
    const kelb_error* why = kelb_expander_last_error(x.e);
    EXPECT_EQ(why->code, KELB_EXISTS);
    EXPECT_STREQ(why->file, "a.txt");
    EXPECT_EQ(kelb_compress_file_ex(x.c, "src.txt", nullptr, 0, &o, nullptr), KELB_EXISTS);
    EXPECT_STREQ(kelb_compressor_last_error(x.c)->file, "src.kel");
    EXPECT_EQ(snapshot("."), before);

    // A file that takes the name while the job runs stays too: the job's
    // progress callback makes it.
    std::remove("a.txt");
    std::string big(3u << 20, '\0');
    uint32_t state = 1;
    for (auto& ch : big)
        ch = static_cast<char>((state = state * 1103515245u + 12345u) >> 24);
    archive(x.c, "big.kel", "a.txt", big);
    struct maker {
        static int call(void*, unsigned long long, unsigned long long)
        {
            if (!fs::exists("a.txt"))
                write_file("a.txt", "came meanwhile");
            return 0;
        }
    };
    kelb_expander_set_progress_cancel(x.e, maker::call, nullptr);
    EXPECT_EQ(kelb_expand_file_ex(x.e, "big.kel", &o, nullptr), KELB_EXISTS);
    EXPECT_TRUE(read_file("a.txt") == "came meanwhile");
    EXPECT_FALSE(fs::exists("a.bak"));
    kelb_expander_set_progress_cancel(x.e, nullptr, nullptr);
    // With the name free, the job runs as ever.
    std::remove("a.txt");
    EXPECT_EQ(kelb_expand_file_ex(x.e, "in.kel", &o, nullptr), KELB_OK);
    EXPECT_EQ(read_file("a.txt"), "restored");
}

TEST(CApiOptions, NoBackupReplacesOnlyWithACompleteFile)
{
    temp_cwd cwd;
    contexts x;
    archive(x.c, "in.kel", "a.txt", "restored");
    write_file("a.txt", "mine");
    kelb_file_options o = options(nullptr, KELB_NO_BACKUP);
    // A damaged archive: the existing file stays, whole.
    std::string kel = read_file("in.kel");
    write_file("cut.kel", kel.substr(0, kel.size() - 1));
    EXPECT_EQ(kelb_expand_file_ex(x.e, "cut.kel", &o, nullptr), KELB_IO_ERROR);
    EXPECT_EQ(read_file("a.txt"), "mine");
    kelb_file_info info;
    ASSERT_EQ(kelb_expand_file_ex(x.e, "in.kel", &o, &info), KELB_OK);
    EXPECT_EQ(read_file("a.txt"), "restored");
    EXPECT_STREQ(info.backup_name, "");
    EXPECT_FALSE(fs::exists("a.bak"));

    // An archive that stores its own name would be lost without a backup.
    archive(x.c, "self.kel", "self.kel", "inner");
    EXPECT_EQ(kelb_expand_file_ex(x.e, "self.kel", &o, nullptr), KELB_IO_ERROR);
    EXPECT_EQ(read_file("self.kel").substr(0, 3), "Kel");
}

#ifndef _WIN32

TEST(CApiOptions, ALinkInsideTheFolderIsRefusedTheFolderItselfIsTheCallers)
{
    temp_cwd cwd;
    contexts x;
    fs::create_directories("dest");
    fs::create_directories("elsewhere");
    fs::create_directory_symlink("../elsewhere", "dest/sub");
    archive(x.c, "in.kel", "sub/a.txt", "a");
    const auto before = snapshot(".");
    kelb_file_options o = options("dest");
    EXPECT_EQ(kelb_expand_file_ex(x.e, "in.kel", &o, nullptr), KELB_IO_ERROR);
    EXPECT_NE(std::string(kelb_expander_last_error(x.e)->reason).find("is a link"), std::string::npos);
    EXPECT_EQ(snapshot("."), before);

    // The destination given as a link is followed: the caller chose it.
    fs::create_directory_symlink("elsewhere", "to_elsewhere");
    fs::create_directories("elsewhere/sub");
    o = options("to_elsewhere");
    ASSERT_EQ(kelb_expand_file_ex(x.e, "in.kel", &o, nullptr), KELB_OK);
    EXPECT_EQ(read_file("elsewhere/sub/a.txt"), "a");
}

TEST(CApiOptions, AFolderDescriptorPlaysTheCurrentFolder)
{
    temp_cwd cwd;
    contexts x;
    fs::create_directories("dest/inner/sub");
    archive(x.c, "in.kel", "sub/a.txt", "by descriptor");
    const int dir = ::open("dest", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    // The descriptor stays valid when the folder's name goes.
    fs::rename("dest", "moved");
    kelb_file_options o = options("inner");
    o.folder_fd = dir;
    ASSERT_EQ(kelb_expand_file_ex(x.e, "in.kel", &o, nullptr), KELB_OK) << kelb_expander_last_error(x.e)->reason;
    EXPECT_EQ(read_file("moved/inner/sub/a.txt"), "by descriptor");
    o.folder = nullptr;
    fs::create_directories("moved/sub");
    ASSERT_EQ(kelb_expand_file_ex(x.e, "in.kel", &o, nullptr), KELB_OK);
    EXPECT_EQ(read_file("moved/sub/a.txt"), "by descriptor");
    ::close(dir);
}

#endif // !_WIN32

} // namespace
