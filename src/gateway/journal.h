// Journal: the uplink journal. Every uplink of the gateway roads (the poll sources' byte splitter,
// the built-in network server's intake, the stored-readings back-fill) gets a sequence number,
// sits in a ring of the newest records and is appended as one JSON line to a file per UTC day,
// "uplinks/uplinks_YYYY-MM-DD.jsonl" in the data folder. A data logger on another PC collects
// every uplink without gaps by asking `since` its highest number again and again; a new boot id
// tells it the program restarted.
//
//   Journal j(data_dir / "uplinks");            // tidies the folder, restores the number
//   j.add(rec, "ok", "", fields);                // on the source's thread
//   j.since(last_seq, 2000); j.info();          // on request threads
//
// Damage it lives with: a line cut short by a power cut or a kill is closed with a line break
// before the next record is appended to that file; the number is restored from the newest line
// that parses, searching back through the lines and the files; a file that cannot be deleted at
// start-up is left and the numbering goes on; readers skip lines that do not parse.
//
// Writing: the day file stays open with O_APPEND and each line goes out in one write(2) while
// the lock is held, never with an fsync on the caller's thread. A write is a few microseconds,
// so the network server's receive thread is never held up by the disk; each line has reached
// the kernel when add returns, so a crash or kill of the program loses nothing. A flusher thread
// syncs the file once a second when lines were written (and the day's file when the day
// changes), so a power cut costs at most the last second's lines, the last perhaps torn; files
// are only appended to, and the folder is flushed when a new day file is created, so no earlier
// part of a file and no whole file is lost.
//
// A file that cannot be written (a full disk, an I/O error): the line is held in memory, and so
// is every later one, so that the files keep sequence order; the flusher tries again every
// retry_s seconds and writes what is held, oldest first, as soon as the disk takes it. At most
// hold_max records (and hold_max_bytes of text) are held; past that a record is only numbered
// and kept in the ring, never written to a file, and counted. The log says once that writing
// stopped and why, and once that it resumed, with how many held records it then wrote and how
// many could not be held; the status (Options::health, store "journal") shows it meanwhile.
// Held records are written at an orderly stop if the disk takes them by then; at a kill or a
// power cut while the disk is still full they are lost (add said so: JournalWrite::held).
//
// A folder that cannot be read at start (its permissions, an I/O error) leaves the next number
// unknown: numbering afresh would give again the numbers its files hold, and a logger asking
// after its highest number would never see the records. Records are then held, unnumbered, as
// on a full disk (the status says why); the flusher reads the folder again every retry_s and,
// once it can, numbers them after the highest number on file and writes them. A reader sees a
// record once it has its number. At a stop or a kill before then they are lost, and the next
// start numbers after what the files hold.
//
// A day file removed or replaced while open (the data folder removed or moved away): the lines
// written since the files were last looked at are kept (a few thousand at most; cleared at
// each look), and at most once a second (the flusher, and the writing thread past that bound)
// the journal looks whether each file's path still leads to it. One whose path leads nowhere
// or to another file is made again at its path, the folder too, with those lines written again
// first; the log says so once, and the status keeps a note of what the file made again lacks
// (it writes, so it is no failure). A path that cannot be looked at for a moment (a permission,
// an I/O error) is no removal: its lines wait for the next look. A kill within that second
// loses the lines of that second with the file.
//
// Lock: `mu_` serialises the numbering, the ring and the append, so a day file's lines stand in
// sequence order and `info` never sees a number without its record. Reading the day files in
// `since` runs without it.
#pragma once

#include <cstdint>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <sys/types.h>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/json_text.h"
#include "core/store_health.h"
#include "lorawan/net_server.h"

namespace tollamere::gateway {

inline constexpr std::string_view JOURNAL_DIR = "uplinks";
inline constexpr std::size_t JOURNAL_RING = 20000;
inline constexpr std::size_t JOURNAL_KEEP_DAYS = 35;
inline constexpr std::int64_t JOURNAL_DEFAULT_LIMIT = 2000;
// What the journal holds in memory while its files cannot be written: about ten minutes of a
// site of 1,000 sensors sending every few seconds.
inline constexpr std::size_t JOURNAL_HOLD_MAX = 50000;
inline constexpr std::size_t JOURNAL_HOLD_MAX_BYTES = std::size_t{32} << 20;

// What became of a record when add returned.
enum class JournalWrite {
    written,  // its line reached the day file (the kernel) before add returned
    held,     // the file could not be written: the line waits in memory, and the flusher writes
              // it in order once the file can be written; a kill or power cut before then
              // loses it
    dropped,  // the file could not be written and the hold was full: the record is numbered
              // and in the ring (since() serves it) but never reaches a file; while the
              // numbering is not known (a folder unreadable at start) it is not even numbered
};

// This program run's identifier: 12 lower-case hex digits from the system's random source, made
// on first use and constant until the process ends.
const std::string& boot_id();

// The numbering as a reader sees it.
struct JournalInfo {
    std::int64_t seq = 0;                        // newest number given or restored; 0 none
    std::string boot_id;
    std::optional<std::int64_t> first_in_memory;  // oldest number in the ring; none when empty
    core::Json to_json() const;
};

// The day files of a journal folder ("uplinks_*.jsonl"), sorted by name (that is, by date).
// Empty when the folder is missing or cannot be listed.
std::vector<std::filesystem::path> journal_files(const std::filesystem::path& dir);

// Calls `each` with every line of `file` that parses as a JSON object, in file order; lines
// that do not parse (torn, garbage) are skipped and the reading goes on. Returns false when the
// file cannot be opened. `each` returns false to stop early.
bool read_journal_file(const std::filesystem::path& file,
                       const std::function<bool(const core::Json&)>& each);

// Calls `each` with every line of `file` (without its LF or CR LF, the last one also without a
// line break), in file order, reading the file in blocks; a reader that takes only some
// members parses each line its own way. Returns false when the file cannot be opened. `each`
// returns false to stop early.
bool each_journal_line(const std::filesystem::path& file,
                       const std::function<bool(std::string_view)>& each);

// The "seq" of one journal line as the journal writes it, found without parsing the whole line;
// nullopt when the line does not show one in that form.
std::optional<std::int64_t> line_seq(std::string_view line);

// The built-in network server's uplinks (records with a "gw" member and a whole "fcnt") in
// `range`, oldest first: what a new network server takes its counters and replay memory up to
// (NetServer::Options::recorded), with each frame's MIC print and its answer's downlink counter
// where the record holds them. Numbered after `after_seq`: found by halving through the files
// (numbers rise through them), so a start reads only the tail it needs, whatever the journal's
// size. Otherwise recorded at or after `since` (the day files from its UTC day on), and with
// `since` 0 the newest two day files; with `all` every day file. Join records (a "dev_nonce"
// member, no "fcnt") come as frames with `nonce` set. Each frame carries the record's DevEUI and
// DevAddr where it holds them. A line that does not parse is skipped. Never throws.
std::vector<lorawan::RecordedFrame> recorded_frames(const std::filesystem::path& dir,
                                                    lorawan::RecordRange range);
// The same, each frame handed to `each` as it is read (NetServer::Options::recorded): the files
// are streamed, side by side where their numbers interleave, so what is held is a block of each
// file, never the records. The frame handed over is valid only during the call.
void each_recorded(const std::filesystem::path& dir, lorawan::RecordRange range,
                   const lorawan::RecordSink& each);

class Journal {
public:
    using LogFn = std::function<void(std::string_view)>;
    struct Options {
        const core::Clock* clock = nullptr;  // none: the system clock
        LogFn log = {};                      // none: the program's log
        std::string boot_id = {};            // empty: boot_id()
        std::size_t ring = JOURNAL_RING;
        std::size_t keep_days = JOURNAL_KEEP_DAYS;
        double sync_s = 1.0;  // how often written lines are flushed to the disk; 0: never
        double retry_s = 1.0;  // how often held lines are tried again while writing fails
        std::size_t hold_max = JOURNAL_HOLD_MAX;
        std::size_t hold_max_bytes = JOURNAL_HOLD_MAX_BYTES;
        core::StoreHealth* health = nullptr;  // where the status learns of a write failure
    };

    // Creates the folder, deletes all but the newest `keep_days` day files and restores the
    // number. Never throws: whatever fails is logged in one line and the journal works on.
    explicit Journal(std::filesystem::path dir);
    Journal(std::filesystem::path dir, Options opts);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Numbers and keeps one uplink. `rec`'s members come first in their order (members named
    // like the journal's own take the journal's value in place), then "seq", "t", "utc",
    // "status", "note" and "fields" (`fields` less members whose names begin with "_"; {} when
    // not an object). The record's time ("t", "utc", the day file) is `rec`'s "t" when that is a
    // number (when the uplink reached this PC), else the clock's present. The record always
    // counts and stays in the ring; the result says whether its line is on file, held in memory
    // for the flusher, or dropped (see above). Never waits for the disk beyond one write(2),
    // never syncs.
    JournalWrite add(const core::Json& rec, std::string_view status, std::string_view note = {},
                     const core::Json& fields = core::Json());

    // How many lines are held in memory for the flusher now.
    std::size_t held() const;
    // One try of every held line on the calling thread (the orderly stop); returns how many
    // records are not on file (still held, or not held for want of room), after saying so in the
    // log when any are.
    std::size_t write_held_now();

    // The records whose number is greater than `seq`, oldest first, at most `limit` (none for a
    // limit below 1), each as its JSON text (the day-file line without its line break). From
    // the ring when it holds every wanted record, else from the day files, skipping lines that
    // do not parse: the `limit` lowest numbers above `seq`, whichever files hold them (a clock
    // step puts higher numbers into an earlier day's file), reading only the files whose
    // numbers reach above `seq` (known by their head and tail, looked at again when a file's
    // size changes) from where their numbers pass it. Never throws.
    std::vector<std::string> since(std::int64_t seq,
                                   std::int64_t limit = JOURNAL_DEFAULT_LIMIT) const;

    JournalInfo info() const;
    const std::filesystem::path& dir() const { return dir_; }

    // The JSON line of one record (without its line break): one line, ", " and ": ", only
    // ASCII, shortest numbers, NaN/Infinity as bare words; a value with no JSON form (text that
    // is not UTF-8) as its repaired text. Public for the tests and the benchmark.
    static std::string line_of(const core::Json& record);

private:
    struct Entry {
        std::int64_t seq;
        std::string line;
    };
    struct Held {
        std::string day;   // the day file's name
        std::string line;  // with its line break; empty while the record waits for its number
        std::optional<core::Json> record;  // a record taken before the numbering was known
    };
    // A line that reached a day file since that file was last seen at its path: kept until then,
    // so a file removed or replaced while open can be made again with these lines in it.
    struct Unseen {
        std::string day;
        std::string line;  // with its line break
        dev_t dev;         // the file it went to
        ino_t ino;
    };
    void start_up();
    // The highest number the day files hold (0: none), or nullopt with `why` set when the
    // folder or one of its day files cannot be read: the number is then not known.
    std::optional<std::int64_t> restore(std::string& why) const;
    // While the numbering is not known: reads the folder once more and, when it can, numbers
    // the records held meanwhile after the highest number found. Lets go of mu_ while it reads;
    // under mu_.
    void take_up_numbering(std::unique_lock<std::mutex>& lk);
    // Whether the files the lines written since the last look went to are still at their
    // paths; lines whose file was removed or replaced are written again at the path (the
    // folder made again). Under mu_.
    void check_files();
    // The number of the last record of `file` that parses; none when it holds none.
    std::optional<std::int64_t> last_seq_in(const std::filesystem::path& file,
                                            bool& unreadable) const;
    void flush_loop(std::stop_token st);
    bool open_day(const std::string& name);  // under mu_
    void close_day();                         // under mu_
    // Appends one line (with its line break) to the day file; 0 or the errno value. A short
    // write is cut back, so no torn line stays behind. Under mu_.
    int write_line(const std::string& day, std::string_view line);
    JournalWrite hold(std::string day, std::string line,
                      std::optional<core::Json> record = {});  // under mu_
    // Writes the held lines in order, letting go of mu_ between short runs; under mu_.
    void write_held(std::unique_lock<std::mutex>& lk);
    void note_failure(const std::string& day, int err);  // under mu_
    void end_spell(std::size_t wrote);                    // under mu_
    // The status's journal entry: `why`, with what is held and dropped now. Under mu_.
    void report_failing(const std::string& why);
    void log(std::string_view line) const;

    const std::filesystem::path dir_;
    Options opts_;
    const core::Clock* clock_;

    mutable std::mutex mu_;
    std::deque<Entry> ring_;
    std::int64_t seq_ = 0;
    int fd_ = -1;              // the open day file
    std::string fd_name_;      // its name
    bool write_failing_ = false;
    std::deque<Held> held_;       // lines waiting for the file, oldest first
    std::size_t held_bytes_ = 0;
    std::size_t dropped_ = 0;     // records not held this spell because the hold was full
    std::string fail_why_;        // the spell's reason, for the status
    bool dirty_ = false;       // lines written since the last flush
    // False while the folder could not be read at start: records are held unnumbered until it
    // can be, so no number is given twice.
    bool numbered_ = true;
    std::string unread_why_;   // why the folder could not be read
    dev_t fd_dev_ = 0;         // the open day file's identity
    ino_t fd_ino_ = 0;
    std::vector<Unseen> unseen_;  // lines written since the files were last looked at
    std::size_t unseen_bytes_ = 0;
    // What `since` knows of each day file it looked at: its size then and the first and the
    // highest number it showed at its head and its tail.
    struct FileSpan {
        std::uintmax_t size = 0;
        std::optional<std::int64_t> lo, hi;
    };
    mutable std::mutex scan_mu_;
    mutable std::unordered_map<std::string, FileSpan> spans_;
    int retired_fd_ = -1;      // the previous day's file, left to the flusher
    std::condition_variable_any flush_cv_;
    std::jthread flusher_;     // last: stopped before the rest goes
};

}  // namespace tollamere::gateway
