// The CSV codec of the daily logs and of other CSV files the program writes or reads back.
// It writes and reads exactly as Python's csv module does with its default dialect: comma
// separator, double-quote quoting with doubled quotes, minimal quoting, rows ending "\r\n";
// the reader takes CR LF, LF or a lone CR as a line end and keeps line breaks inside quoted
// cells. Used by the daily log writer and its reload, the history import and the CSV downloads.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace tollamere::core {

using CsvRow = std::vector<std::string>;

// One row: a cell is quoted only when it holds a comma, a double quote, CR or LF (inner quotes
// doubled); a row of one empty cell is written as "" so that it does not read back as a blank
// line. Ends with "\r\n".
std::string csv_row(const CsvRow& cells);

// A cell of text from users (a sensor name) for a CSV that people open in a spreadsheet: text
// that begins with "=", "+", "-", "@", a tab or CR would be taken as a live formula there, so it
// gets a leading single quote, which spreadsheets show as text; anything else is unchanged.
std::string spreadsheet_text(std::string_view text);

// Reads CSV text incrementally: feed() pieces of any size (a CR LF may be split between two
// pieces), take finished rows with next(), and call finish() at the end of the input.
//
// Malformed input never fails; it reads as Python's non-strict reader reads it:
//  - a blank line gives an empty row (callers that want DictReader behaviour skip it);
//  - text after a closing quote joins the cell ("ab"cd -> abcd);
//  - a quote inside an unquoted cell is an ordinary character;
//  - an unterminated quote swallows the rest of the input, line breaks included, and at
//    finish() that last cell ends the last row.
// Unlike Python there is no field size limit; NUL bytes are ordinary characters.
class CsvReader {
  public:
    void feed(std::string_view text);
    // Ends the input: a last line without a line end, or an open quoted cell, becomes a row.
    void finish();
    // Moves the next finished row into `row`; false when none is ready.
    bool next(CsvRow& row);

  private:
    enum class State { StartRecord, StartField, InField, InQuoted, QuoteInQuoted, EatCrLf };
    void process(char c);
    void end_of_line();
    void save_field();
    void save_row();

    State state_ = State::StartRecord;
    std::string field_;
    CsvRow fields_;
    std::deque<CsvRow> ready_;
    bool line_open_ = false;   // characters seen since the last line end
    bool pending_cr_ = false;  // a CR was seen; its line ends unless an LF follows
};

// All rows of a complete text.
std::vector<CsvRow> csv_parse(std::string_view text);

}  // namespace tollamere::core
