// JSON state files: the documents each subsystem keeps in the data folder (sensor metadata, floor
// plans, alert settings, sessions, remembered setpoints, ...), read once at start with jload and
// written back whole with jsave or save_text after every change. A save that fails is named in the
// status until the file holds what the program holds again.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/json_text.h"

namespace tollamere::core {

// The kind of document a caller works with; a file holding another kind is set aside.
enum class JsonKind { any, object, array };

// The document in `path`, or `default_value` when there is none to use. A missing file gives the
// default without a word. A file that is not one JSON document, or is not of the `expected`
// kind, is damaged: it is renamed "<name>.bad-YYYYMMDD-HHMMSS" (local time) so the next save does
// not destroy it, and one log line and a start note in the status say so. A file that exists but
// cannot be read (a permission, an I/O error) is not damaged as far as anyone knows: it stays
// where it is, the log and the status say why, and saves to it are refused (save_text throws)
// until the program starts again, so what was never read is never written over. A leading UTF-8
// byte-order mark is skipped.
// A lone surrogate escape ("\udc80", which Python writes and reads) is read as U+FFFD.
// Never throws.
Json jload(const std::filesystem::path& path, Json default_value,
           JsonKind expected = JsonKind::any);

// What jload did with a file it could not use, for a caller that shows it to the user.
struct JsonLoadNote {
    std::string reason;    // why the file was not used ("" when it was, or was missing)
    std::string aside_as;  // the name it was kept under ("" when it could not be moved)
    bool unread = false;   // it could not be read: left where it is, saves to it refused
};
// jload, and: a file larger than `max_bytes` (0: no limit) is set aside unread, and `note` (when
// given) says why a file that exists was not used and where it went.
Json jload(const std::filesystem::path& path, Json default_value, JsonKind expected,
           JsonLoadNote* note, std::size_t max_bytes = 0);

// What becomes of a document whose save fails.
enum class SaveFailure {
    // The caller changes what it holds only once the save worked (a dashboard edit answered
    // with the error): the file still holds what the program holds, and nothing is kept.
    reported,
    // The caller holds the new document whatever the outcome (a background save, a setting in
    // effect at once): the failure still goes to the caller, and the document is kept in memory,
    // one a file (a later save of the file replaces it, a later save that works drops it), for
    // recheck_failed_saves to write once the folder can be written and write_failed_saves at
    // the stop. jload of that file gives the kept document meanwhile.
    kept,
};

// Writes `data` in the state-file form (dump_state) to "<path>.tmp", flushes it to disk and
// renames it over `path`, so the target always holds either the old or the new document. Saves
// of one target run one at a time. The folder must exist, unless it lies in the data folder
// (set_state_file_data_folder), which is made again. Throws JsonError for a value with no
// JSON form (before any file is touched) and std::system_error for a failed write or rename; on
// failure the target is unchanged and no ".tmp" file is left. Once the rename is done the save
// has happened: a folder flush that fails after it is logged, not thrown.
void jsave(const std::filesystem::path& path, const Json& data,
           SaveFailure on_failure = SaveFailure::reported);

// What jsave does with a text of the caller's own form (files whose layout people or other
// programs expect): "<path>.tmp" (a stale one removed first, never followed as a link) created
// with `mode`, written, flushed to disk and renamed over `path`; the folder flushed after. A
// `mode` without group/other bits is applied whatever the umask (files holding keys). Saves of one
// target run one at a time. Throws std::system_error; on failure the target is unchanged and no
// ".tmp" file is left.
void save_text(const std::filesystem::path& path, const std::string& text, unsigned mode = 0666,
               SaveFailure on_failure = SaveFailure::reported);

// Tests only: replaces the flush of the folder that follows a save's rename (the function gets
// the folder's descriptor and returns 0 or an errno value); nullptr restores fsync. A disk that
// fails the flush cannot be made on demand.
void set_folder_flush_for_tests(int (*flush)(int folder_fd));

class StoreHealth;
// Where jload's start notes and save_text's failures go for the status the dashboard shows (a
// state file that cannot be written is named by its file name until a save of it works); set
// once by the start-up before the first jload. nullptr: only the log.
void set_state_file_health(StoreHealth* health);

// A state file whose last save failed stays in the status until the file holds what the
// program holds again. This tries each such file, at most once every `every_s` seconds: a file
// with a kept document (SaveFailure::kept) is saved with it, read back and cleared when it holds
// it; a file with none (the file still holds what the program holds) has its folder tried the
// way a save would (its temporary file created, written, flushed and removed; the file itself
// untouched) and is cleared when that works. The others get their reason (and free space) as it
// is now. Never waits for a save that runs (that save says for itself how it went). Called from
// the status requests and every few seconds from a background loop; costs nothing while no save
// has failed. A temporary file left by a kill during a try is removed at the next start, as a
// save's is. A thread that serves a socket passes `documents` false: a kept document (the signal
// history runs to megabytes) is then left to the background loop, and only the small probes run.
void recheck_failed_saves(double now, double every_s = 10, bool documents = true);

// At the stop: one more try of each kept document (waiting for a save that runs), whatever the
// pause of the rechecks. Returns the names of the files that still do not hold their document
// (each keeps the document it held before); the log has said why. After a kill nothing is
// tried: each file holds the last document written whole.
std::vector<std::string> write_failed_saves();

// The data folder: a save whose folder lies in it and is missing (the folder removed or moved
// away while the program runs) makes that folder again, up to the data folder itself, and says
// so in the log. Set once by the start-up; empty: no folder is ever made.
void set_state_file_data_folder(const std::filesystem::path& data);

// Removes from `folder` the temporary files a save leaves behind when the program is killed in
// the middle of it (".settings.ini.*", "*.tmp") that were last written before `started` (the
// program's start), one log line each; newer ones may belong to another running instance.
// Returns how many were removed. Never throws.
size_t remove_stale_temp_files(const std::filesystem::path& folder,
                               std::filesystem::file_time_type started);

}  // namespace tollamere::core
