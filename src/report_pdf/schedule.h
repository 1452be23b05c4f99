// The scheduled site reports: once the last complete day, week or month has ended, its report is
// written into the report folder, once per period, by the background thread "reports" (first
// pass 90 s after start, then 600 s after the end of each pass). Which periods are wanted, the
// folder and the periods already written live in the alert settings' "reports" section; the
// composition root hands the scheduler functions to read and record them, so it holds no lock
// of the alert engine or of the live table while a report is built. The report-on-demand route
// shares the folder rule and the file writing.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"

namespace tollamere::report_pdf {

inline constexpr const char* kReportsFolderName = "Tollamere Reports";

// The user's documents folder: the answer of `xdg-user-dir DOCUMENTS` when it is an existing
// absolute folder other than the home folder itself (the tool's answer when none is set up),
// else "Documents" in the home folder when it exists, else none.
std::optional<std::filesystem::path> documents_folder();

// Where reports go: `configured` unchanged when it is set, else "Tollamere Reports" in the
// documents folder, else in the data folder. Creates nothing.
std::string reports_folder(const std::string& configured, const std::filesystem::path& data,
                           const std::optional<std::filesystem::path>& documents);

// What a pass reads of the alert settings' "reports" section.
struct ScheduleSettings {
    bool daily = false, weekly = false, monthly = false;
    std::map<std::string, std::string> last;  // period -> tag of the last report written
};

struct SchedulerDeps {
    std::function<ScheduleSettings()> settings;
    std::function<std::vector<std::string>()> names;  // the live table's sensors, sorted
    std::function<std::string()> folder;              // the report folder now
    // Builds the site report of `names` over [t0, t1] and returns the PDF bytes.
    std::function<std::string(const std::vector<std::string>& names, double t0, double t1)> make;
    // Records the period's tag as written and saves the settings (may throw; see run_pass).
    std::function<void(const std::string& per, const std::string& tag)> record;
    const core::Clock* clock = &core::SystemClock::instance();
    bool demo = false;  // demo operation: file names of their own
    double first_after_s = 90, every_s = 600;
};

// Writes a finished report into `folder` (created with its parents) as `file_name`: the bytes
// go to "<name>.tmp" first and only a complete file takes the report's name. Returns the path.
std::filesystem::path write_report(const std::filesystem::path& folder,
                                   const std::string& file_name, const std::string& pdf);

class ReportScheduler {
public:
    explicit ReportScheduler(SchedulerDeps deps);
    ~ReportScheduler();
    ReportScheduler(const ReportScheduler&) = delete;
    ReportScheduler& operator=(const ReportScheduler&) = delete;

    void start();  // the "reports" thread
    void stop();   // ends the wait at once; a report being built is finished first
    // Asks the thread to end without waiting for it (the program's exit: a report half built
    // leaves at most its ".tmp" file, never a damaged report).
    void request_stop();

    struct Outcome {
        std::string per;
        std::string path;   // the file written; empty when nothing was written
        std::string error;  // why the period failed; empty otherwise
    };
    // One pass at the clock's time: every period that is switched on and not yet written is
    // tried on its own, so one failing period never holds back the others. A failed period is
    // not recorded and is tried again next pass. Logs one line per report written or failed.
    std::vector<Outcome> run_pass();

private:
    void loop(std::stop_token st);

    SchedulerDeps d_;
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::jthread thread_;
};

}  // namespace tollamere::report_pdf
