/*
 * Writes CSV rows and reads them back with a state machine driven by single characters. Fed text
 * goes through process(), which builds the open cell and row; end_of_line() closes the row
 * according to the state reached, and the row then waits in a queue until next() takes it. The
 * state, the open cell and a pending CR stay in the reader between calls, so input may be cut
 * anywhere. finish() must follow the last piece, or an unended last row is not delivered.
 */
#include "core/csv.h"

namespace tollamere::core {

std::string spreadsheet_text(std::string_view text) {
    // Only the first character decides: "-5" becomes "'-5", while "a-5" stays. The empty check
    // comes first because front() needs a character.
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
        return "'" + std::string(text);
    return std::string(text);
}

std::string csv_row(const CsvRow& cells) {
    std::string out;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i) out += ',';
        const std::string& cell = cells[i];
        const bool quote = cell.find_first_of(",\"\r\n") != std::string::npos ||
                           (cell.empty() && cells.size() == 1);
        if (!quote) {
            out += cell;
            continue;
        }
        out += '"';
        for (char c : cell) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    out += "\r\n";
    return out;
}

// The state machine is Python's _csv reader (default dialect, not strict). Python feeds it
// lines split at CR LF, LF or CR and a line-end event after each; pending_cr_ reproduces that
// split across feed() pieces.
void CsvReader::feed(std::string_view text) {
    for (char c : text) {
        // A line end after a CR is held back by one character, since an LF belongs to the same
        // break. Anything else starts a new line, so the old row is closed before that character
        // is processed.
        if (pending_cr_) {
            pending_cr_ = false;
            if (c == '\n') {
                // In an open quoted cell this LF is kept after its CR; in EatCrLf it is dropped.
                process(c);
                end_of_line();
                continue;
            }
            end_of_line();
        }
        process(c);
        line_open_ = true;
        if (c == '\n')
            end_of_line();
        else if (c == '\r')
            pending_cr_ = true;
    }
}

void CsvReader::finish() {
    if (pending_cr_ || line_open_) {
        pending_cr_ = false;
        end_of_line();
    }
    // End of data inside a quoted cell: the cell and its row are kept.
    if (state_ == State::InQuoted || (state_ != State::StartRecord && !field_.empty())) {
        // Only InQuoted outlasts end_of_line(), so the input x,"y gives the row x, y here.
        save_field();
        save_row();
    }
    state_ = State::StartRecord;
}

bool CsvReader::next(CsvRow& row) {
    if (ready_.empty()) return false;
    row = std::move(ready_.front());
    ready_.pop_front();
    return true;
}

void CsvReader::save_field() {
    fields_.push_back(std::move(field_));
    // A moved-from string has no specified content, so it is emptied before the next cell.
    field_.clear();
}

void CsvReader::save_row() {
    ready_.push_back(std::move(fields_));
    fields_.clear();
}

void CsvReader::process(char c) {
    switch (state_) {
        case State::StartRecord:
            if (c == '\n' || c == '\r') {
                state_ = State::EatCrLf;
                return;
            }
            state_ = State::StartField;
            [[fallthrough]];
        case State::StartField:
            if (c == '\n' || c == '\r') {
                // A line end right after a comma still makes a cell: "a," gives "a" and an empty
                // one.
                save_field();
                state_ = State::EatCrLf;
            } else if (c == '"') {
                state_ = State::InQuoted;
            } else if (c == ',') {
                save_field();
            } else {
                field_ += c;
                state_ = State::InField;
            }
            return;
        case State::InField:
            if (c == '\n' || c == '\r') {
                save_field();
                state_ = State::EatCrLf;
            } else if (c == ',') {
                save_field();
                state_ = State::StartField;
            } else {
                field_ += c;
            }
            return;
        case State::InQuoted:
            if (c == '"')
                state_ = State::QuoteInQuoted;
            else
                field_ += c;
            return;
        case State::QuoteInQuoted:
            if (c == '"') {
                field_ += c;
                state_ = State::InQuoted;
            } else if (c == ',') {
                save_field();
                state_ = State::StartField;
            } else if (c == '\n' || c == '\r') {
                save_field();
                state_ = State::EatCrLf;
            } else {
                field_ += c;
                state_ = State::InField;
            }
            return;
        case State::EatCrLf:
            // Only line-end characters reach here: a line ends right after them.
            return;
    }
}

void CsvReader::end_of_line() {
    line_open_ = false;
    switch (state_) {
        case State::StartRecord:  // an empty line
        case State::EatCrLf:
            // The line-end character already saved the last cell, so only the row is left to
            // store.
            state_ = State::StartRecord;
            save_row();
            return;
        case State::StartField:
        case State::InField:
        case State::QuoteInQuoted:
            // These states get here only from finish(), when the last line has no line end and its
            // last cell is still unsaved.
            save_field();
            state_ = State::StartRecord;
            save_row();
            return;
        case State::InQuoted:  // the line break belongs to the cell
            return;
    }
}

std::vector<CsvRow> csv_parse(std::string_view text) {
    CsvReader reader;
    reader.feed(text);
    reader.finish();
    std::vector<CsvRow> rows;
    CsvRow row;
    while (reader.next(row))
        rows.push_back(std::move(row));
    return rows;
}

}  // namespace tollamere::core
