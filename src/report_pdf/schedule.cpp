#include "report_pdf/schedule.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "core/log.h"
#include "core/state_file.h"
#include "report_pdf/periods.h"

extern char** environ;

namespace tollamere::report_pdf {

namespace fs = std::filesystem;

namespace {

// Runs `xdg-user-dir DOCUMENTS` directly (no shell) and returns its first line; empty when the
// tool is missing, fails or does not answer within two seconds.
std::string xdg_documents() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    char arg0[] = "xdg-user-dir", arg1[] = "DOCUMENTS";
    char* argv[] = {arg0, arg1, nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, arg0, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        return {};
    }
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    bool timed_out = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            timed_out = n == 0;
            break;
        }
        char buf[1024];
        const ssize_t got = ::read(out[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buf, static_cast<std::size_t>(got));
        if (text.size() > 8192) break;
    }
    ::close(out[0]);
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    if (auto nl = text.find('\n'); nl != std::string::npos) text.resize(nl);
    return text;
}

std::string what_of(const std::exception& e) {
    std::string w = e.what();
    return w.empty() ? "unknown failure" : w;
}

}  // namespace

std::optional<fs::path> documents_folder() {
    std::error_code ec;
    const char* home_env = std::getenv("HOME");
    const fs::path home = home_env && *home_env ? fs::path(home_env) : fs::path();
    const fs::path xdg = xdg_documents();
    // The tool answers the home folder itself when no documents folder is set up; reports
    // spread over the home folder would not be what anyone wants.
    if (xdg.is_absolute() && fs::is_directory(xdg, ec) &&
        (home.empty() || !fs::equivalent(xdg, home, ec)))
        return xdg;
    if (!home.empty() && fs::is_directory(home / "Documents", ec)) return home / "Documents";
    return std::nullopt;
}

std::string reports_folder(const std::string& configured, const fs::path& data,
                           const std::optional<fs::path>& documents) {
    if (!configured.empty()) return configured;
    return ((documents ? *documents : data) / kReportsFolderName).string();
}

fs::path write_report(const fs::path& folder, const std::string& file_name,
                      const std::string& pdf) {
    fs::create_directories(folder);
    const fs::path path = folder / file_name;
    core::save_text(path, pdf, 0666);
    return path;
}

ReportScheduler::ReportScheduler(SchedulerDeps deps) : d_(std::move(deps)) {}

ReportScheduler::~ReportScheduler() { stop(); }

void ReportScheduler::start() {
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
}

void ReportScheduler::stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    cv_.notify_all();
    thread_.join();
}

void ReportScheduler::request_stop() {
    thread_.request_stop();
    cv_.notify_all();
}

void ReportScheduler::loop(std::stop_token st) {
    auto wait = [&](double s) {
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, st, std::chrono::duration<double>(s), [] { return false; });
        return !st.stop_requested();
    };
    if (!wait(d_.first_after_s)) return;
    while (!st.stop_requested()) {
        try {
            run_pass();
        } catch (const std::exception& e) {
            core::logf("automatic report: {}", what_of(e));
        }
        if (!wait(d_.every_s)) return;
    }
}

std::vector<ReportScheduler::Outcome> ReportScheduler::run_pass() {
    std::vector<Outcome> done;
    const ScheduleSettings s = d_.settings ? d_.settings() : ScheduleSettings{};
    const double now = d_.clock->now();
    std::optional<std::vector<std::string>> names;  // one snapshot a pass, taken when needed
    for (std::string_view per : kPeriods) {
        const bool on = per == "daily" ? s.daily : per == "weekly" ? s.weekly : s.monthly;
        if (!on) continue;
        Outcome o{std::string(per), {}, {}};
        try {
            const Period p = period_bounds(per, now);
            if (auto it = s.last.find(o.per); it != s.last.end() && it->second == p.tag) continue;
            if (!names) names = d_.names();
            // No sensors: nothing to report yet; the period stays due.
            if (names->empty()) continue;
            // The folder first: a folder that cannot be made fails the pass before a whole
            // site report is built and thrown away.
            const fs::path folder = d_.folder();
            fs::create_directories(folder);
            const std::string pdf = d_.make(*names, p.t0, p.t1);
            o.path = write_report(folder, period_file_name(per, p.tag, d_.demo), pdf).string();
            // The file is in place; a failed save keeps the record in memory (the engine's
            // rule) and is said once here, so the report is not built again in every pass.
            try {
                d_.record(o.per, p.tag);
            } catch (const std::exception& e) {
                core::logf("automatic report: {} report written, but the settings could not "
                           "be saved: {}",
                           o.per, what_of(e));
                done.push_back(std::move(o));
                continue;
            }
            core::logf("report written: {}", o.path);
        } catch (const std::exception& e) {
            o.path.clear();
            o.error = what_of(e);
            core::logf("automatic report: {} report: {}", o.per, o.error);
        }
        done.push_back(std::move(o));
    }
    return done;
}

}  // namespace tollamere::report_pdf
