/*
 * Keeps which stores cannot write, which files were made again and what the start found wrong, all
 * under one mutex, and hands out copies as values or JSON. A failure spell opens with `failing`,
 * is updated by further calls and ends when `writing` erases it. A remade note outlives that spell
 * and is only left out of the JSON while it lasts. The free functions share none of this state:
 * they ask `statvfs` about a folder's file system and turn an errno value into a sentence.
 */
#include "core/store_health.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tollamere::core {

// The start time is set only when the entry is made, while the error and counts are replaced, not
// added up: calls at 100 and 160 leave `since` at 100 with the second call's numbers.
void StoreHealth::failing(std::string_view store, std::string error, double now,
                          std::size_t held, std::size_t dropped) {
    std::lock_guard lk(mu_);
    auto it = problems_.find(store);
    if (it == problems_.end()) {
        // With the map full, a new name is dropped without a word, but stores already listed still
        // update.
        if (problems_.size() >= MAX_STORES) return;
        it = problems_.emplace(std::string(store), Problem{now, {}, 0, 0}).first;
    }
    it->second.error = std::move(error);
    it->second.held = held;
    it->second.dropped = dropped;
}

// True comes only from the call that ends a spell, so a caller can tell a recovery from an
// ordinary write.
bool StoreHealth::writing(std::string_view store) {
    std::lock_guard lk(mu_);
    auto it = problems_.find(store);
    if (it == problems_.end()) return false;
    problems_.erase(it);
    return true;
}

// Gives a copy, since another thread may erase the entry as soon as the lock is released.
std::optional<StoreHealth::Problem> StoreHealth::problem(std::string_view store) const {
    std::lock_guard lk(mu_);
    auto it = problems_.find(store);
    if (it == problems_.end()) return std::nullopt;
    return it->second;
}

void StoreHealth::note_at_start(std::string note) {
    std::lock_guard lk(mu_);
    // The earliest notes win: once the list is full, later ones are discarded.
    if (notes_.size() < MAX_NOTES) notes_.push_back(std::move(note));
}

std::vector<std::string> StoreHealth::start_notes() const {
    std::lock_guard lk(mu_);
    return notes_;
}

Json StoreHealth::to_json() const {
    std::lock_guard lk(mu_);
    Json out = Json::array();
    for (const auto& [name, p] : problems_) {
        Json j = Json::object();
        j["store"] = name;
        j["since"] = p.since;
        j["error"] = p.error;
        j["held"] = p.held;
        j["dropped"] = p.dropped;
        out.push_back(std::move(j));
    }
    return out;
}

// Unlike `failing`, a repeat replaces the time as well as the text, so `since` is that of the
// latest remake.
void StoreHealth::remade(std::string_view store, std::string note, double now) {
    std::lock_guard lk(mu_);
    auto it = remade_.find(store);
    if (it == remade_.end()) {
        if (remade_.size() >= MAX_STORES) return;
        it = remade_.emplace(std::string(store), Remade{}).first;
    }
    it->second = Remade{now, std::move(note)};
}

Json StoreHealth::remade_json() const {
    std::lock_guard lk(mu_);
    Json out = Json::array();
    for (const auto& [name, r] : remade_) {
        if (problems_.count(name)) continue;  // it cannot write now: that entry says so
        Json j = Json::object();
        j["store"] = name;
        j["since"] = r.since;
        j["note"] = r.note;
        out.push_back(std::move(j));
    }
    return out;
}

namespace {

// The file system facts of `path`, or of its nearest existing parent.
std::optional<struct statvfs> disk_of(const std::filesystem::path& path) {
    std::filesystem::path p = path.empty() ? std::filesystem::path(".") : path;
    for (int i = 0; i < 64; ++i) {
        struct statvfs st {};
        // Any failure, not only a missing path, moves the question one folder up.
        if (::statvfs(p.c_str(), &st) == 0) return st;
        // The root is its own parent and a bare relative name has none; either ends the climb
        // without an answer.
        if (!p.has_parent_path() || p.parent_path() == p) break;
        p = p.parent_path();
    }
    return std::nullopt;
}

}  // namespace

std::optional<unsigned long long> free_bytes(const std::filesystem::path& path) {
    const auto st = disk_of(path);
    if (!st) return std::nullopt;
    // `f_bavail` counts blocks open to unprivileged users, in units of `f_frsize`: 1000 blocks of
    // 4096 bytes give 4096000, shown as "3.9 MB".
    return static_cast<unsigned long long>(st->f_bavail) * st->f_frsize;
}

bool inodes_used_up(const std::filesystem::path& path) {
    // A file system that keeps no inode count (f_files 0) never runs out of them.
    const auto st = disk_of(path);
    return st && st->f_files > 0 && st->f_favail == 0;
}

bool read_only_disk(const std::filesystem::path& path) {
    const auto st = disk_of(path);
    return st && (st->f_flag & ST_RDONLY) != 0;
}

std::string bytes_text(unsigned long long n) {
    if (n < 1024) return fmt::format("{} bytes", n);
    if (n < (1ull << 20)) return fmt::format("{:.1f} kB", static_cast<double>(n) / 1024);
    if (n < (1ull << 30)) return fmt::format("{:.1f} MB", static_cast<double>(n) / (1 << 20));
    return fmt::format("{:.1f} GB", static_cast<double>(n) / (1ull << 30));
}

std::string write_error_text(int err, const std::filesystem::path& folder) {
    // ENOSPC also stands for used-up inodes, so this is tested first; the plain system text would
    // claim a lack of space beside a large free figure.
    if (err == ENOSPC && inodes_used_up(folder)) {
        const auto free = free_bytes(folder);
        return fmt::format(
            "No new file can be made on the disk holding {}: it has no free inodes "
            "left{}",
            folder.string(), free ? fmt::format(" ({} free)", bytes_text(*free)) : std::string());
    }
    std::string text = std::strerror(err);
    if (err == ENOSPC || err == EDQUOT) {
        if (auto free = free_bytes(folder))
            text += fmt::format(" (the disk holding {} has {} free)", folder.string(),
                                bytes_text(*free));
        else
            text += fmt::format(" (the disk holding {})", folder.string());
    }
    return text;
}

}  // namespace tollamere::core
