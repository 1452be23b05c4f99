// The INI reader against Debian's Python configparser, the reader that settings files were first
// written for: every text of the table must give the same sections, keys and interpolated values,
// or fail on both sides with the same kind of error.
#include "core/ini.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "test_util.h"

namespace tollamere::core {
namespace {

using nlohmann::json;

// A name that starts with err_ marks a text that must fail; MatchesPythonConfigparser checks that
// prefix. The name is also what a failed comparison prints.
struct Case {
    const char* name;
    std::string text;
};

// Built on the first call and then shared by reference. Order matters: the files are numbered by
// position, and the oracle's answer lines are matched to the cases in the same order.
const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"basic", "[a]\nx = 1\ny: two words\nmy key = v\n"},
        {"separators", "[a]\nurl = http://h:80/p=1\nz:=1\nu==2\nk#x = 1\ne=\nf =   \n"},
        {"comments", "# top\n; top\n[a] ; c\nx = v # c\ny = v#kept\nz = v\t;c\nw = #only\n"},
        // configparser stops at the first round of finds that yields a comment, so here the
        // " #" wins over the earlier " ;".
        {"comment_search_order", "[a]\nw = a;b ;c #d\nv = a#b #c ;d\n"},
        {"continuation", "[a]\nx = 1\n  2\n\n  3\n\n\ny = 4\n"},
        {"continuation_comments",
         "[a]\nx = 1 #c\n  # indented comment\n; c\n  more ;c\n   ;c\n  end\n"},
        {"continuation_after_blank", "[a]\nx=1\n\n  y\n"},
        {"indented_keys", "[a]\n  x = 1\n  y = 2\n    z\n"},
        {"trailing_blank_lines", "[a]\nx = 1\n\n\n[b]\ny = 2\n  \n"},
        {"duplicates", "[a]\nx=1\ny=2\nx=3\n[b]\nz=1\n[a]\nw=4\ny=5\n"},
        {"defaults", "[DEFAULT]\nd=1\nx=dd\n[a]\nx=2\n[b]\n[DEFAULT]\ne=3\n"},
        {"interpolation", "[DEFAULT]\nbase=/srv\n[a]\np=%(base)s/x\nq=100%%\nr=%(p)s/%(q)s\n"},
        {"interpolation_nested_percent", "[a]\nq=50%%\nr=%(q)s off\ns=%%(q)s\n"},
        {"exact_case", "[App]\nHost=a\nhost=b\n[app]\nx=1\n[APP]\nX=2\n"},
        {"line_breaks", "[a]\r\nx=1\r\n  2\ry=3\rz=4"},
        {"unicode_space",
         "[a]\nx =\xc2\xa0v\xe3\x80\x80\n\xe3\x80\x80y = 1\nz = a\xc2\xa0#c\nw = "
         "\xc3\xa9t\xc3\xa9\n"},
        {"header_forms", "[a] trailing\nx=1\n[b]c]\ny=2\n[ s ]\nz=3\n[[x]]\nq=4\n"},
        {"no_final_break", "[a]\nx = 1"},
        {"empty", ""},
        {"only_comments", "# nothing\n\n; here\n"},
        // Errors on both sides.
        {"err_line_before_header", "x=1\n[a]\n"},
        {"err_no_separator", "[a]\nx=1\njustaword\n"},
        {"err_empty_key", "[a]\n=v\n"},
        {"err_empty_header", "[a]\n[]\n"},
        {"err_less_indented_word", "[a]\n    x = 1\n  y\n"},
        {"err_bom", "\xef\xbb\xbf[a]\nx=1\n"},
        {"err_single_percent", "[a]\nx=50%\n"},
        {"err_percent_at_end", "[a]\nx=%\n"},
        {"err_percent_letter", "[a]\nx=%d\n"},
        {"err_reference_without_s", "[a]\nx=%(y)\ny=1\n"},
        {"err_empty_reference", "[a]\nx=%()s\n"},
        {"err_missing_reference", "[a]\nx=%(nope)s\n"},
        {"err_reference_loop", "[a]\nx=%(y)s\ny=%(x)s\n"},
        {"err_percent_in_default", "[DEFAULT]\np=5%\n[a]\n"},
        {"err_bad_byte", "[a]\nx=\xff\n"},
        {"err_surrogate", "[a]\nx=\xed\xa0\x80\n"},
        {"err_overlong", "[a]\nx=\xc0\xaf\n"},
        {"err_truncated", "[a]\nx=\xe2\x82"},
    };
    return table;
}

// Prints one JSON line per file: {"ok": [[section, [[key, value], ...]], ...]} or {"error": kind}.
constexpr const char* kOracle = R"PY(
import configparser, json, sys
def run(path):
    cp = configparser.ConfigParser(inline_comment_prefixes=('#', ';'), strict=False)
    cp.optionxform = str
    try:
        with open(path, encoding='utf-8') as f:
            cp.read_file(f)
        return {"ok": [[name, [[k, cp[name][k]] for k in cp[name]]] for name in cp]}
    except UnicodeDecodeError:
        return {"error": "encoding"}
    except configparser.InterpolationError:
        return {"error": "interpolation"}
    except configparser.ParsingError:
        return {"error": "parse"}
for p in sys.argv[1:]:
    print(json.dumps(run(p)))
)PY";

// Gives the same JSON shape as the oracle script, so that one comparison covers section order, key
// order, values and kind of error. Parsing and reading sit in separate try blocks because both
// throw SettingsError, and the phase that throws is what tells a parse error from an interpolation
// error.
json ours(const std::string& text) {
    IniFile ini;
    try {
        ini = IniFile::parse(text);
    } catch (const SettingsError& e) {
        // Encoding and parse failures share one exception type, so the message text decides.
        // Rewording the UTF-8 message in the reader would turn the encoding cases into parse
        // errors here.
        return {{"error",
                 std::string(e.what()).find("UTF-8") != std::string::npos ? "encoding" : "parse"}};
    }
    try {
        json out = json::array();
        // Iterating a ConfigParser yields DEFAULT first even when the file has no such section, so
        // it is put in front of the reader's own list. An empty text thus gives one DEFAULT entry
        // with no keys.
        std::vector<std::string> names{std::string(IniFile::DEFAULT_SECTION)};
        for (auto& s : ini.sections())
            names.push_back(s);
        // Section entries include inherited keys after their own. In the "defaults" case, section
        // a gives x=2, d=1, e=3, and section b, which has no keys itself, gives d=1, x=dd, e=3.
        for (auto& name : names) {
            json keys = json::array();
            for (auto& k : ini.keys(name))
                keys.push_back({k, *ini.get(name, k)});
            out.push_back({name, keys});
        }
        // The braces hold one pair that starts with a string, so nlohmann builds an object from
        // them, not an array.
        return {{"ok", out}};
    } catch (const SettingsError&) {
        return {{"error", "interpolation"}};
    }
}

TEST(IniReader, MatchesPythonConfigparser) {
    auto dir = tmtest::scratch_dir();
    tmtest::write_file(dir / "oracle.py", kOracle);
    // All files go to a single Python process, which answers with one line per argument in
    // argument order.
    std::string cmd = tmtest::python3() + " " + (dir / "oracle.py").string();
    for (size_t i = 0; i < cases().size(); ++i) {
        auto file = dir / (std::to_string(i) + ".ini");
        tmtest::write_file(file, cases()[i].text);
        cmd += " " + file.string();
    }
    std::istringstream lines(tmtest::run_capture(cmd));
    std::string line;
    for (const Case& c : cases()) {
        // An exception that the script does not catch ends its output early; the test then stops
        // at the first case without an answer.
        ASSERT_TRUE(std::getline(lines, line)) << "no oracle answer for " << c.name;
        json want = json::parse(line);
        EXPECT_EQ(ours(c.text), want) << c.name;
        // Agreement alone is not enough: if both sides accepted an err_ text, the comparison above
        // would pass.
        if (std::string_view(c.name).substr(0, 4) == "err_") {
            EXPECT_TRUE(want.contains("error")) << c.name << " was meant to fail";
        }
    }
}

TEST(IniReader, ErrorsNameLineSectionAndKeyButNotTheValue) {
    // Each text has s3cr in a place that a careless message might quote: a value, a reference
    // name, a line without separator, a key before any header, or a line with a bad byte. The
    // message must contain every string in must and never s3cr.
    struct ErrCase {
        std::string text;
        std::string section;  // section to read, empty for a parse error
        std::string key;
        std::vector<std::string> must;
    };
    const std::vector<ErrCase> table = {
        {"[mqtt]\nhost = h\npassword = s3cr%t\n",
         "mqtt",
         "password",
         {"line 3", "[mqtt]", "password"}},
        {"[DEFAULT]\n\nsecret = %(s3cr)s\n[app]\n", "app", "secret", {"line 3", "[app]", "secret"}},
        {"[app]\nweb_port = 1\ns3cr + t\n", "", "", {"line 3", "[app]"}},
        {"s3cr=t\n", "", "", {"line 1"}},
        {"[a]\r\nx=1\ry=2\n\xffs3cr\n", "", "", {"line 4", "UTF-8"}},
    };
    for (const auto& c : table) {
        std::string msg;
        try {
            IniFile ini = IniFile::parse(c.text);
            // Reached only when parsing succeeds, which is how the first two rows fail; the others
            // throw in parse, so their empty section and key go unused.
            ini.get(c.section, c.key);
        } catch (const SettingsError& e) {
            msg = e.what();
        }
        // An empty message means that neither call threw.
        ASSERT_FALSE(msg.empty()) << c.text;
        for (const auto& m : c.must)
            EXPECT_NE(msg.find(m), std::string::npos) << msg;
        EXPECT_EQ(msg.find("s3cr"), std::string::npos) << msg;
    }
}

TEST(IniReader, LineOfAKeyIsWhereItsValueWasLastGiven) {
    IniFile ini = IniFile::parse("[a]\nx=1\ny=2\n  more\nx=3\n");
    EXPECT_EQ(ini.line_of("a", "x"), 5);
    EXPECT_EQ(ini.line_of("a", "y"), 3);
    EXPECT_EQ(ini.line_of("a", "z"), 0);
    // An unknown section gives an empty result, not an exception.
    EXPECT_FALSE(ini.get("b", "x").has_value());
    EXPECT_FALSE(ini.has_section("DEFAULT"));
}

}  // namespace
}  // namespace tollamere::core
