// A thin layer over one SQLite connection for the history: cached prepared statements, typed
// binding, and transactions that roll back unless committed. Every value goes in through a bound
// parameter; SQL text is only ever the fixed statements of this component. Used by History and
// its benchmark; a connection belongs to one thread at a time.
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tollamere::history {

// A failed SQLite call; code() is the extended result code.
class DbError : public std::runtime_error {
public:
    DbError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }
    // The database (or a table) was locked for longer than the busy time-out.
    bool busy() const { return (code_ & 0xff) == SQLITE_BUSY || (code_ & 0xff) == SQLITE_LOCKED; }

private:
    int code_;
};

class Db {
public:
    // Opens the file with the given busy time-out in milliseconds; creates it when missing only
    // if `create`: a reader must never leave an empty file without the schema where the history
    // was (its folder removed while running).
    Db(const std::string& path, int busy_timeout_ms, bool create = true);
    ~Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;

    // Null after close() and after a reopen() that failed.
    sqlite3* handle() const { return db_; }
    // Closes the connection (its statements with it); the object stays, for reopen().
    void close();
    // Closes and opens the file at the path again. Throws DbError, leaving it closed.
    void reopen(bool create);
    // Whether the path no longer leads to the file opened (removed, or replaced by another);
    // looks at most once a second unless `now`. A path that cannot be looked at for another
    // reason (permissions) is taken as unchanged.
    bool moved_away(bool now = false);
    // No statement or transaction of this connection is in use up the caller's stack: only
    // then may it be closed under a Db& that someone holds.
    bool idle() const { return users_ == 0; }
    // Runs statements that take no parameters (schema, pragmas, BEGIN/COMMIT).
    void exec(const char* sql);
    // The cached prepared statement for `sql` (prepared on first use).
    sqlite3_stmt* prepare(const std::string& sql);
    std::int64_t changes() const { return sqlite3_changes64(db_); }
    [[noreturn]] void fail(int rc) const;

private:
    friend class Stmt;
    friend class Txn;
    void open(bool create);
    std::string path_;
    int busy_timeout_ms_;
    sqlite3* db_ = nullptr;
    std::unordered_map<std::string, sqlite3_stmt*> stmts_;
    dev_t dev_ = 0;  // the file opened, as its path led to it then
    ino_t ino_ = 0;
    bool known_ = false;
    std::chrono::steady_clock::time_point looked_{};
    int users_ = 0;  // Stmt and Txn objects alive on this connection
};

// One use of a cached statement: bind, step, read columns; reset when it goes out of scope.
class Stmt {
public:
    Stmt(Db& db, const std::string& sql) : db_(db), s_(db.prepare(sql)) { ++db_.users_; }
    ~Stmt() {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
        --db_.users_;
    }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    Stmt& bind(int i, std::int64_t v) { return check(sqlite3_bind_int64(s_, i, v)); }
    Stmt& bind(int i, int v) { return check(sqlite3_bind_int64(s_, i, v)); }
    Stmt& bind(int i, double v) { return check(sqlite3_bind_double(s_, i, v)); }
    Stmt& bind(int i, std::string_view v) {
        return check(
            sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
    }
    Stmt& bind_null(int i) { return check(sqlite3_bind_null(s_, i)); }
    // Binds text without a copy: `v` must stay unchanged until the statement is reset.
    Stmt& bind_static(int i, std::string_view v) {
        return check(sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC));
    }
    // True while a row is ready; false when the statement is done.
    bool step() {
        int rc = sqlite3_step(s_);
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        db_.fail(rc);
    }
    bool null(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
    std::int64_t i64(int c) const { return sqlite3_column_int64(s_, c); }
    double dbl(int c) const { return sqlite3_column_double(s_, c); }
    std::string_view text(int c) const {
        auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, c));
        return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s_, c)))
                 : std::string_view();
    }
    std::optional<std::int64_t> opt_i64(int c) const {
        return null(c) ? std::nullopt : std::optional<std::int64_t>(i64(c));
    }

private:
    Stmt& check(int rc) {
        if (rc != SQLITE_OK) db_.fail(rc);
        return *this;
    }
    Db& db_;
    sqlite3_stmt* s_;
};

// A transaction that rolls back when it is left without commit(). Writers begin IMMEDIATE so that
// a lock conflict shows at BEGIN (where the busy wait applies) instead of half-way through.
class Txn {
public:
    Txn(Db& db, bool immediate) : db_(db) {
        db_.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN");
        ++db_.users_;
    }
    ~Txn() {
        if (open_) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        --db_.users_;
    }
    void commit() {
        db_.exec("COMMIT");
        open_ = false;
    }

private:
    Db& db_;
    bool open_ = true;
};

}  // namespace tollamere::history
