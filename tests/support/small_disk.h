// A small disk for the tests of what the program does when its disk is full: a tmpfs of a given
// size mounted on a folder (the tests run as root; elsewhere the test is skipped, with the reason),
// filled to the last byte by a filler file and freed again by deleting it, and unmounted when the
// object goes.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wait_limit.h"

namespace tmtest {

// A folder for this test's small disk, outside its scratch folder (which a mount left by a crash
// would keep from being emptied).
inline std::filesystem::path disk_dir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "t";
    for (char& c : name)
        if (c == '/') c = '_';
    // Under the build tree's test folder when there is one: helpers on other trees run the same
    // tests at the same time.
    const char* base = std::getenv("TM_TEST_TMP");
    return (base ? std::filesystem::path(base) / "disks"
                 : std::filesystem::temp_directory_path() / "tm_disks") /
           name;
}

class SmallDisk {
public:
    // Mounts a tmpfs of `bytes` on `dir` (made when missing; a mount an earlier run that crashed
    // left there is taken away first). ok() says whether it worked, and why_not() why not.
    // `inodes`, when given, is how many files and folders it can hold at most.
    SmallDisk(std::filesystem::path dir, unsigned long long bytes, unsigned long long inodes = 0)
        : dir_(std::move(dir)) {
        ::umount2(dir_.c_str(), MNT_DETACH);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        std::filesystem::create_directories(dir_);
        const std::string opts = "size=" + std::to_string(bytes) + ",mode=0755" +
                                 (inodes ? ",nr_inodes=" + std::to_string(inodes) : "");
        if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) == 0)
            mounted_ = true;
        else
            why_ = std::string("cannot mount a tmpfs on ") + dir_.string() + ": " +
                   std::strerror(errno) + " (these tests need root)";
    }
    ~SmallDisk() {
        if (!mounted_) return;
        // A program still holding a file keeps the mount busy: detach it then.
        if (::umount(dir_.c_str()) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool ok() const { return mounted_; }
    const std::string& why_not() const { return why_; }
    const std::filesystem::path& dir() const { return dir_; }

    // Fills the disk to its last byte with ".filler" (and a few empty files for the last
    // blocks' worth of small writes); returns the free bytes after.
    unsigned long long fill() {
        const std::filesystem::path f = dir_ / ".filler";
        const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            std::vector<char> block(1 << 16, 'f');
            for (std::size_t n = block.size(); n >= 1; n /= 2)
                while (::write(fd, block.data(), n) == static_cast<ssize_t>(n)) {
                }
            ::close(fd);
        }
        return free();
    }
    // Deletes the filler: the disk has room again.
    void release() { std::filesystem::remove(dir_ / ".filler"); }

    // Makes empty files ".inode-N" until no new file can be made (space left or not); returns
    // how many it made.
    int use_up_inodes() {
        int n = 0;
        for (;; ++n) {
            const auto f = dir_ / (".inode-" + std::to_string(n));
            const int fd = ::open(f.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0) return n;
            ::close(fd);
        }
    }

    unsigned long long free() const {
        struct statvfs st {};
        if (::statvfs(dir_.c_str(), &st) != 0) return 0;
        return static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
    }

private:
    std::filesystem::path dir_;
    bool mounted_ = false;
    std::string why_;
};

// Polls `done` until it holds or `limit` has passed: a store retries on a thread of its own, so
// the tests wait for what it wrote rather than for a time.
template <typename F>
bool soon(F&& done, std::chrono::milliseconds limit = WAIT_LIMIT) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The log lines a store says, from whichever thread says them.
struct Said {
    std::mutex mu;
    std::vector<std::string> lines;
    std::function<void(std::string_view)> fn() {
        return [this](std::string_view l) {
            std::lock_guard lk(mu);
            lines.emplace_back(l);
        };
    }
    std::size_t count(std::string_view text) {
        std::lock_guard lk(mu);
        std::size_t n = 0;
        for (const auto& l : lines) n += l.find(text) != std::string::npos;
        return n;
    }
    std::string all() {
        std::lock_guard lk(mu);
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }
};

}  // namespace tmtest
