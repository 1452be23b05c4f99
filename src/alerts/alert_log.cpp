/*
 * Stores alerts as rows of the alerts table and reads them back as structs and JSON. insert, end
 * and mark_ack go through write, which compares the calling thread's connection with batch_ to
 * decide whether they commit on their own or become a savepoint of the open batch. add_delivery
 * and ack open their own transaction and take no part in a batch. A batch must begin, write and
 * end on one thread, because each step looks up that thread's connection. The queries read columns
 * by index, so the SELECT order and the indexes have to change together.
 */
#include "alerts/alert_log.h"

#include <algorithm>
#include <string>

#include "core/utf8.h"

namespace tollamere::alerts {

using history::Db;
using history::Stmt;
using history::Txn;

namespace {

std::optional<std::string> opt_text(const Stmt& s, int c) {
    if (s.null(c)) return std::nullopt;
    return std::string(s.text(c));
}

std::optional<double> opt_real(const Stmt& s, int c) {
    if (s.null(c)) return std::nullopt;
    return s.dbl(c);
}

core::Json json_of(const std::optional<std::string>& v) {
    return v ? core::Json(*v) : core::Json(nullptr);
}
core::Json json_of(const std::optional<double>& v) {
    return v ? core::Json(*v) : core::Json(nullptr);
}

// The `sent` column as a list: [] for an empty, null or unreadable text.
core::Json sent_list(std::string_view text) {
    if (text.empty()) return core::Json::array();
    try {
        core::Json j = core::parse_json(text);
        if (j.is_array()) return j;
    } catch (const core::JsonError&) {
    }
    return core::Json::array();
}

}  // namespace

template <typename F>
void AlertLog::write(F&& f) {
    Db& db = hist_.db();
    // Each thread has its own connection, so the pointers match only on the thread that began the
    // batch; other threads take this branch and commit by themselves.
    if (&db != batch_.load()) {
        Txn txn(db, true);
        f(db);
        txn.commit();
        return;
    }
    // SQLite ends the whole transaction on some errors (a full disk); what follows must not
    // quietly commit on its own.
    if (sqlite3_get_autocommit(db.handle()))
        throw history::DbError(SQLITE_ABORT, "the alert log transaction was rolled back");
    // Without an open transaction this savepoint would start one and its RELEASE would commit it,
    // hence the check above.
    db.exec("SAVEPOINT alert_write");
    try {
        f(db);
    } catch (...) {
        // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE has to follow.
        // The plain sqlite3_exec ignores a failure here, which lets the first error reach the
        // caller.
        sqlite3_exec(db.handle(), "ROLLBACK TO alert_write; RELEASE alert_write", nullptr, nullptr,
                     nullptr);
        throw;
    }
    db.exec("RELEASE alert_write");
}

void AlertLog::begin_batch() {
    Db& db = hist_.db();
    // IMMEDIATE takes the write lock at once, so a busy database fails here and not halfway
    // through the cycle. batch_ is set after it: if BEGIN throws, later writes simply get a
    // transaction each.
    db.exec("BEGIN IMMEDIATE");
    batch_.store(&db);
}

void AlertLog::commit_batch() {
    Db& db = hist_.db();
    // Cleared before COMMIT, so that a failed commit does not leave later writes looking for a
    // batch that is gone.
    batch_.store(nullptr);
    try {
        db.exec("COMMIT");
    } catch (...) {
        // A COMMIT that fails, for instance on a busy database, can leave the transaction open;
        // without this the next BEGIN on the connection would fail.
        sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
        throw;
    }
}

void AlertLog::rollback_batch() noexcept {
    try {
        Db& db = hist_.db();
        batch_.store(nullptr);
        sqlite3_exec(db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
    } catch (...) {
    }
}

bool AckIds::covers(std::int64_t id) const {
    return all || std::find(ids.begin(), ids.end(), id) != ids.end();
}

core::Json AlertLogRow::to_json() const {
    core::Json j = core::Json::object();
    j["id"] = id;
    j["sensor"] = json_of(sensor);
    j["cond"] = json_of(cond);
    j["sev"] = json_of(sev);
    j["title"] = json_of(title);
    j["detail"] = json_of(detail);
    j["val"] = json_of(val);
    j["start"] = json_of(start);
    j["active"] = json_of(active);
    j["end"] = json_of(end);
    j["ack"] = json_of(ack);
    j["ack_by"] = json_of(ack_by);
    j["ack_note"] = json_of(ack_note);
    j["sent"] = sent;
    return j;
}

std::int64_t AlertLog::insert(const std::string& cid, const AlertCondition& c, double since,
                              double now) {
    std::int64_t id = 0;
    write([&](Db& db) {
        Stmt s(db,
               "INSERT INTO alerts(sensor,cond,sev,title,detail,val,start,active,sent) VALUES "
               "(?,?,?,?,?,?,?,?,?)");
        s.bind(1, std::string_view(c.sensor))
            .bind(2, std::string_view(cid))
            .bind(3, std::string_view(c.sev))
            .bind(4, std::string_view(c.title))
            .bind(5, std::string_view(c.detail));
        if (c.val)
            s.bind(6, *c.val);
        else
            s.bind_null(6);
        s.bind(7, since).bind(8, now).bind(9, std::string_view("[]"));
        s.step();
        // SQLite keeps the last rowid per connection, so inserts of other threads cannot change it
        // in between.
        id = sqlite3_last_insert_rowid(db.handle());
    });
    return id;
}

void AlertLog::end(std::int64_t id, double now) {
    write([&](Db& db) {
        Stmt s(db, "UPDATE alerts SET end_ts=? WHERE id=?");
        s.bind(1, now).bind(2, id);
        s.step();
    });
}

void AlertLog::add_delivery(std::int64_t id, const core::Json& record) {
    Db& db = hist_.db();
    core::Json list = core::Json::array();
    {
        Stmt s(db, "SELECT sent FROM alerts WHERE id=?");
        s.bind(1, id);
        if (s.step() && !s.null(0)) list = sent_list(s.text(0));
    }
    list.push_back(record);
    // With 31 records after the append, end() - 30 is the second one and the first goes. A shorter
    // list has no such position, hence the size test.
    if (list.size() > SENT_MAX) list.erase(list.begin(), list.end() - SENT_MAX);
    std::string text = core::dump_api(list);
    Txn txn(db, true);
    {
        Stmt s(db, "UPDATE alerts SET sent=? WHERE id=?");
        s.bind(1, std::string_view(text)).bind(2, id);
        s.step();
    }
    txn.commit();
}

void AlertLog::ack(const AckIds& ids, double now, const std::string& who, const std::string& note) {
    // An empty id list is not the same as all: it acknowledges nothing and opens no transaction.
    if (!ids.all && ids.ids.empty()) return;
    std::string cut = core::utf8_cut(note, ACK_NOTE_MAX);
    Db& db = hist_.db();
    Txn txn(db, true);
    if (ids.all) {
        Stmt s(db, "UPDATE alerts SET ack=?, ack_by=?, ack_note=? WHERE ack IS NULL");
        s.bind(1, now).bind(2, std::string_view(who)).bind(3, std::string_view(cut));
        s.step();
    } else {
        for (std::int64_t id : ids.ids) {
            // ack IS NULL keeps the first acknowledgement, also when an id is listed twice.
            Stmt s(db, "UPDATE alerts SET ack=?, ack_by=?, ack_note=? WHERE id=? AND ack IS NULL");
            s.bind(1, now)
                .bind(2, std::string_view(who))
                .bind(3, std::string_view(cut))
                .bind(4, id);
            s.step();
        }
    }
    txn.commit();
}

void AlertLog::mark_ack(std::int64_t id, const AckMark& ack) {
    write([&](Db& db) {
        Stmt s(db, "UPDATE alerts SET ack=?, ack_by=?, ack_note=? WHERE id=? AND ack IS NULL");
        s.bind(1, ack.t)
            .bind(2, std::string_view(ack.who))
            .bind(3, std::string_view(ack.note))
            .bind(4, id);
        s.step();
    });
}

std::vector<AlertLogRow> AlertLog::log(double t0, double t1, std::string_view sensor,
                                       std::string_view sev, int limit) {
    // Two spans overlap when each starts before the other ends, so start is tested against t1 and
    // end_ts against t0. For [100, 200] a row from 50 to 120 is returned, one from 50 to 90 is
    // not.
    std::string sql =
        "SELECT id, sensor, cond, sev, title, detail, val, start, active, end_ts, ack, ack_by, "
        "ack_note, sent FROM alerts WHERE start<=? AND (end_ts IS NULL OR end_ts>=?)";
    if (!sensor.empty()) sql += " AND sensor=?";
    if (!sev.empty()) sql += " AND sev=?";
    sql += " ORDER BY start DESC LIMIT ?";

    Db& db = hist_.db();
    Stmt s(db, sql);
    int i = 1;
    s.bind(i, t1);
    s.bind(++i, t0);
    if (!sensor.empty()) s.bind(++i, sensor);
    if (!sev.empty()) s.bind(++i, sev);
    s.bind(++i, limit);

    std::vector<AlertLogRow> out;
    while (s.step()) {
        AlertLogRow r;
        r.id = s.i64(0);
        r.sensor = opt_text(s, 1);
        r.cond = opt_text(s, 2);
        r.sev = opt_text(s, 3);
        r.title = opt_text(s, 4);
        r.detail = opt_text(s, 5);
        r.val = opt_real(s, 6);
        r.start = opt_real(s, 7);
        r.active = opt_real(s, 8);
        r.end = opt_real(s, 9);
        r.ack = opt_real(s, 10);
        r.ack_by = opt_text(s, 11);
        r.ack_note = opt_text(s, 12);
        r.sent = s.null(13) ? core::Json::array() : sent_list(s.text(13));
        out.push_back(std::move(r));
    }
    return out;
}

double AlertLog::time_in_alarm(std::string_view sensor, double t0, double t1) {
    Db& db = hist_.db();
    Stmt s(db,
           "SELECT start, end_ts FROM alerts WHERE sensor=? AND sev='alarm' AND start<=? AND "
           "(end_ts IS NULL OR end_ts>=?)");
    s.bind(1, sensor).bind(2, t1).bind(3, t0);
    double total = 0;
    while (s.step()) {
        double start = s.dbl(0);
        double end = (s.null(1) || s.dbl(1) == 0) ? t1 : s.dbl(1);
        // Each row is clipped to the window: for [100, 200], a row from 50 to 120 adds 20 and an
        // open one from 150 adds 50, together 70. The floor of 0 keeps a row whose end lies before
        // its start from lowering the sum.
        total += std::max(0.0, std::min(end, t1) - std::max(start, t0));
    }
    return total;
}

std::vector<OpenAlertRow> AlertLog::open_rows() {
    Db& db = hist_.db();
    Stmt s(db,
           "SELECT id, sensor, cond, sev, title, detail, val, start, active, ack FROM alerts "
           "WHERE end_ts IS NULL ORDER BY id");
    std::vector<OpenAlertRow> out;
    while (s.step()) {
        OpenAlertRow r;
        r.id = s.i64(0);
        r.sensor = std::string(s.text(1));
        r.cond = std::string(s.text(2));
        r.sev = std::string(s.text(3));
        r.title = std::string(s.text(4));
        r.detail = std::string(s.text(5));
        r.val = opt_real(s, 6);
        r.start = s.dbl(7);
        r.active = opt_real(s, 8);
        r.ack = opt_real(s, 9);
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace tollamere::alerts
