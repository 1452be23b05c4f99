// The sensor-records report: the site's equipment register on paper (landscape US Letter): every
// sensor with its function, make and serial, installation, first connection, calibration rule,
// last calibration and next due date (coloured by how near it is), then the calibration history
// of all sensors, newest first. Built by the records download route on the request's thread;
// keeps no state, so several can be built at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/json_text.h"

namespace tollamere::report_pdf {

struct RecordsOptions {
    std::optional<double> now;       // the time printed in the subtitle and footer; none: now
    std::filesystem::path logo_dir;  // the program folder ("report_logo.jpg"); empty: drawn logo
};

// `rows`: one object per sensor, in the order printed, each with "n" and "lb" (required),
// "loc", "rec" (the public equipment record: function, maker, model, serial, installed,
// installed_by, connected, cal_req, cal_months, remind_days, last_cal, cal_by, cert, cal_due,
// cal_days, cal_log), "first" (Unix seconds or null) and "model_gw" (text or null).
// Every text is printed literally. Returns the PDF bytes. Throws std::invalid_argument for a
// row without "n" or "lb" or a due date without its day count, and the writer's errors.
std::string build_records(const core::Json& rows, const std::string& site,
                          const RecordsOptions& opt = {});

// The due-date cell's colour and status text for a due date `days` away with the record's
// reminder window (exposed for tests): {"#dc3a3a", "3 days overdue"}, {"#c4840c", "due today"}.
std::pair<std::string, std::string> due_status(long long days, const core::Json& remind_days);

}  // namespace tollamere::report_pdf
