/*
 * Opens and closes one SQLite connection, keeps its prepared statements by SQL text and turns
 * failed calls into DbError. Opening also records the file's device and inode, which later tell
 * whether the path still leads to the same file.
 */
#include "history/sqlite_db.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/file_at_path.h"

namespace tollamere::history {

Db::Db(const std::string& path, int busy_timeout_ms, bool create)
    : path_(path), busy_timeout_ms_(busy_timeout_ms) {
    open(create);
}

void Db::open(bool create) {
    // NOMUTEX: each connection is used by one thread at a time, so SQLite's own mutex is waste.
    const int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path_.c_str(), &db_, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still hand back a handle; it holds the error details, so they are read
        // before it is closed.
        std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
        int code = db_ ? sqlite3_extended_errcode(db_) : rc;
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw DbError(code, msg + ": " + path_);
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, busy_timeout_ms_);
    // SQLite opens the file at once: what the path leads to now is the file this connection has.
    struct stat st {};
    known_ = ::stat(path_.c_str(), &st) == 0;
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    looked_ = std::chrono::steady_clock::now();
}

void Db::close() {
    // SQLite keeps a connection alive behind close_v2 while statements remain, so they are
    // finalized first.
    for (auto& [sql, s] : stmts_)
        sqlite3_finalize(s);
    stmts_.clear();
    sqlite3_close_v2(db_);
    db_ = nullptr;
    known_ = false;
}

void Db::reopen(bool create) {
    close();
    open(create);
}

bool Db::moved_away(bool now) {
    if (!db_ || !known_) return false;
    const auto t = std::chrono::steady_clock::now();
    // Within a second of the last look the answer is false without looking, even if the file has
    // just gone.
    if (!now && t - looked_ < std::chrono::seconds(1)) return false;
    looked_ = t;
    return core::look_at_path(path_, dev_, ino_) == core::AtPath::gone;
}

Db::~Db() { close(); }

// The error comes from the connection, not from `rc`, so call this before any other SQLite call on
// it.
void Db::fail(int rc) const {
    (void)rc;
    throw DbError(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

void Db::exec(const char* sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        throw DbError(sqlite3_extended_errcode(db_), msg);
    }
}

// Equal SQL text gives the same statement, so two live Stmt objects with one text would share
// bindings and cursor. The pointer is valid until close().
sqlite3_stmt* Db::prepare(const std::string& sql) {
    auto it = stmts_.find(sql);
    if (it != stmts_.end()) return it->second;
    sqlite3_stmt* s = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) fail(rc);
    stmts_.emplace(sql, s);
    return s;
}

}  // namespace tollamere::history
