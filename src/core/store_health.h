// Store health: which of the program's stores (the uplink journal, the daily log, the history,
// the JSON state files) cannot write right now, since when and why, and which files the start
// had to set aside or could not read. The stores report here as they fail and recover; the dashboard's status
// shows what it holds, so a full disk is seen on the page and not only in the log.
//
//   health.failing("journal", "No space left on device", now, held);   // the store's thread
//   health.writing("journal");                                         // once it writes again
//   health.to_json();                                                  // request threads
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_text.h"

namespace tollamere::core {

class StoreHealth {
public:
    struct Problem {
        double since = 0;      // Unix seconds of the first failure of this spell
        std::string error;     // the system's reason ("No space left on device")
        std::size_t held = 0;  // entries kept in memory for the next attempt
        std::size_t dropped = 0;  // entries refused since `since` because the hold was full
    };

    // `store` cannot write: the first call of a spell notes the time, later calls update the
    // reason and the counts.
    void failing(std::string_view store, std::string error, double now, std::size_t held = 0,
                 std::size_t dropped = 0);
    // `store` writes again: its entry goes. Returns true when it had one.
    bool writing(std::string_view store);
    std::optional<Problem> problem(std::string_view store) const;

    // What the start found wrong with a file (set aside as damaged, or left unread), one
    // sentence each, shown until the program stops.
    void note_at_start(std::string note);
    std::vector<std::string> start_notes() const;

    // [{"store", "since", "error", "held", "dropped"}, ...] by store name.
    Json to_json() const;

    // `store` writes again at its path after the file it had open went (the data folder
    // removed or moved away) and was made again there: no failure, but `note` says what the
    // file made again lacks. The last one of each store is kept until the program stops (the
    // next start reads what the files hold), and shown only while the store writes: a
    // `failing` spell of the same store hides it meanwhile.
    void remade(std::string_view store, std::string note, double now);
    // [{"store", "since", "note"}, ...] by store name, of the stores without a `failing` entry.
    Json remade_json() const;

    // A bound on what is kept: a flood of distinct names cannot grow it without end.
    static constexpr std::size_t MAX_STORES = 64;
    static constexpr std::size_t MAX_NOTES = 32;

private:
    mutable std::mutex mu_;
    std::map<std::string, Problem, std::less<>> problems_;
    std::vector<std::string> notes_;
    struct Remade {
        double since = 0;
        std::string note;
    };
    std::map<std::string, Remade, std::less<>> remade_;
};

// The words a user can act on for a write that failed with `err` (an errno value) in `folder`:
// "No space left on device (the disk holding /data has 0 bytes free)" for a full disk, "No new
// file can be made on the disk holding /data: it has no free inodes left (27.0 MB free)" when
// its inodes are used up, else the system's reason.
std::string write_error_text(int err, const std::filesystem::path& folder);

// The free bytes of the file system that holds `path` (or its nearest existing parent); none
// when it cannot be told.
std::optional<unsigned long long> free_bytes(const std::filesystem::path& path);

// Whether the file system that holds `path` (or its nearest existing parent) has used up its
// inodes: no new file can be made there, however much space it has.
bool inodes_used_up(const std::filesystem::path& path);

// Whether that file system is mounted read-only.
bool read_only_disk(const std::filesystem::path& path);

// "0 bytes", "12.3 MB": a byte count for a sentence.
std::string bytes_text(unsigned long long n);

}  // namespace tollamere::core
