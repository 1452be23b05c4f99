// Small helpers shared by the test programs: a fresh scratch folder per test, file I/O, and
// running a Debian oracle (python3, node, openssl) with input on a file.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>

#include "wait_limit.h"

namespace tmtest {

// A new empty folder below the build tree's Testing/tmp, named after the running test.
inline std::filesystem::path scratch_dir() {
    const char* base = std::getenv("TM_TEST_TMP");
    std::filesystem::path root = base ? base : std::filesystem::temp_directory_path() / "tm_tests";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "t";
    for (char& c : name)
        if (c == '/') c = '_';
    auto dir = root / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// How many times `what` stands in `text` (a log line said once, or once a spell).
inline std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << text;
}

// Runs a shell command and returns its standard output; fails the test on a non-zero exit.
inline std::string run_capture(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run: " << cmd;
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int rc = pclose(p);
    EXPECT_EQ(rc, 0) << "command failed: " << cmd;
    return out;
}

// Debian's python3 (it has the oracle modules; a pyenv python on PATH may not).
inline std::string python3() {
    return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

// Runs a Python oracle: `code` reads the JSON file named by its first argument and prints JSON.
// `env` (e.g. "TZ=America/Chicago ") is put before the command.
inline nlohmann::json python_json(const std::string& code, const nlohmann::json& input,
                                  const std::string& env = "") {
    const auto dir = scratch_dir();
    write_file(dir / "in.json", input.dump());
    write_file(dir / "oracle.py", code);
    return nlohmann::json::parse(run_capture(env + python3() + " " + (dir / "oracle.py").string() +
                                             " " + (dir / "in.json").string()));
}

// A JSON list of the given documents. A helper taking `Json` called as `f({doc})` would get the
// document itself under clang and a list of it under GCC (nlohmann's brace rule), so helpers that
// take a list of documents take an initializer list and build the list here, the same under both.
template <class J>
J json_list(std::initializer_list<J> items) {
    J list = J::array();
    for (const J& item : items) list.push_back(item);
    return list;
}

}  // namespace tmtest
