// A tmpfs of its own for a test, of a size the test chooses (the full-disk
// cases): only the superuser can mount one.
#pragma once

#if !defined(_WIN32)
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "test_support.h"

namespace kelb::test {

// Mounted at the folder mnt of dir for the test's length, with options
// ("size=512k"); why_not says why there is none.
struct small_tmpfs {
    std::string path;
    std::string why_not;
    small_tmpfs(const temp_dir& dir, const char* options) : path(dir.file("mnt"))
    {
        if (geteuid() != 0) {
            why_not = "mounting a small tmpfs needs the superuser";
            return;
        }
        std::filesystem::create_directories(path);
        if (mount("tmpfs", path.c_str(), "tmpfs", 0, options) != 0)
            why_not = std::string("tmpfs cannot be mounted here: ") + std::strerror(errno);
    }
    ~small_tmpfs()
    {
        if (why_not.empty())
            umount2(path.c_str(), MNT_DETACH);
    }
    small_tmpfs(const small_tmpfs&) = delete;
    small_tmpfs& operator=(const small_tmpfs&) = delete;
    explicit operator bool() const { return why_not.empty(); }
};

} // namespace kelb::test
#endif
