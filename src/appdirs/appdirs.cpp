#include "appdirs/appdirs.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "core/utf8.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
extern char** environ;
#endif

namespace tollamere::appdirs {

namespace fs = std::filesystem;
using core::ascii_lower;

std::optional<std::string> Env::get(const std::string& name) const {
    if (!windows) {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    }
    const std::string want = ascii_lower(name);
    for (const auto& [k, v] : vars)
        if (ascii_lower(k) == want) return v;
    return std::nullopt;
}

std::optional<std::string> Env::get_nonempty(const std::string& name) const {
    auto v = get(name);
    if (v && v->empty()) return std::nullopt;
    return v;
}

Env Env::from_process() {
    Env env;
#ifdef _WIN32
    env.windows = true;
    for (char** e = _environ; e && *e; ++e) {
#else
    for (char** e = environ; e && *e; ++e) {
#endif
        std::string_view kv(*e);
        const size_t eq = kv.find('=', 1);  // Windows has entries like "=C:=C:\"
        if (eq == std::string_view::npos) continue;
        env.vars.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return env;
}

namespace {

bool is_word(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string expand_posix(std::string_view s, const Env& env) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        if (s[i] != '$') {
            out += s[i++];
            continue;
        }
        size_t end;
        std::string name;
        if (i + 1 < s.size() && s[i + 1] == '{') {
            const size_t close = s.find('}', i + 2);
            if (close == std::string_view::npos) {
                out += s[i++];
                continue;
            }
            name = std::string(s.substr(i + 2, close - i - 2));
            end = close + 1;
        } else {
            end = i + 1;
            while (end < s.size() && is_word(s[end]))
                ++end;
            if (end == i + 1) {
                out += s[i++];
                continue;
            }
            name = std::string(s.substr(i + 1, end - i - 1));
        }
        if (auto v = env.get(name))
            out += *v;
        else
            out += s.substr(i, end - i);
        i = end;
    }
    return out;
}

// ntpath.expandvars, step for step.
std::string expand_windows(std::string_view s, const Env& env) {
    std::string out;
    const auto is_var = [](char c) { return is_word(c) || c == '-'; };
    size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\'') {
            const size_t close = s.find('\'', i + 1);
            const size_t end = close == std::string_view::npos ? s.size() : close + 1;
            out += s.substr(i, end - i);
            i = end;
        } else if (c == '%') {
            if (i + 1 < s.size() && s[i + 1] == '%') {
                out += '%';
                i += 2;
                continue;
            }
            const size_t close = s.find('%', i + 1);
            if (close == std::string_view::npos) {
                out += s.substr(i);
                break;
            }
            const std::string name(s.substr(i + 1, close - i - 1));
            if (auto v = env.get(name))
                out += *v;
            else
                out += s.substr(i, close + 1 - i);
            i = close + 1;
        } else if (c == '$') {
            if (i + 1 < s.size() && s[i + 1] == '$') {
                out += '$';
                i += 2;
            } else if (i + 1 < s.size() && s[i + 1] == '{') {
                const size_t close = s.find('}', i + 2);
                if (close == std::string_view::npos) {
                    out += s.substr(i);
                    break;
                }
                const std::string name(s.substr(i + 2, close - i - 2));
                if (auto v = env.get(name))
                    out += *v;
                else
                    out += s.substr(i, close + 1 - i);
                i = close + 1;
            } else {
                size_t end = i + 1;
                while (end < s.size() && is_var(s[end]))
                    ++end;
                const std::string name(s.substr(i + 1, end - i - 1));
                auto v = name.empty() ? std::nullopt : env.get(name);
                out += v ? *v : std::string(s.substr(i, end - i));
                i = end;
            }
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// On Windows a path is anchored when it has a drive ("C:...") or starts at a root ("\x",
// "\\server\share"); only a bare relative path depends on the working folder.
bool is_relative(const std::string& p, const Env& env) {
    if (!env.windows) return fs::path(p).is_relative();
    if (p.size() >= 2 && p[1] == ':') return false;
    return !(p.size() >= 1 && (p[0] == '\\' || p[0] == '/'));
}

std::string join(const std::string& base, const std::string& name, const Env& env) {
    if (!env.windows) return (fs::path(base) / name).string();
    if (!base.empty() && (base.back() == '\\' || base.back() == '/')) return base + name;
    return base + "\\" + name;
}

std::string anchored(const fs::path& app, const std::string& p, const Env& env) {
    if (!is_relative(p, env)) return p;
    if (!env.windows) return (app / p).lexically_normal().string();
    return join(app.string(), p, env);
}

}  // namespace

std::string expand_vars(std::string_view text, const Env& env) {
    return env.windows ? expand_windows(text, env) : expand_posix(text, env);
}

std::optional<fs::path> marker(const fs::path& app, const Env& env) {
    try {
        std::ifstream f(app / "datadir.txt", std::ios::binary);
        if (!f) return std::nullopt;
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        if (f.bad()) return std::nullopt;
        if (text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
        const std::string named = expand_vars(core::trim(text), env);
        if (named.empty()) return std::nullopt;
        return fs::path(anchored(app, named, env));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

bool writable(const fs::path& folder) {
    const fs::path probe = folder / ".tm_write_test";
    {
        std::ofstream f(probe, std::ios::binary | std::ios::trunc);
        if (!f) return false;
        f << 'x';
        f.close();
        if (f.fail()) {
            std::error_code ec;
            fs::remove(probe, ec);
            return false;
        }
    }
    std::error_code ec;
    return fs::remove(probe, ec) && !ec;
}

std::string long_form(const std::string& path) {
#ifdef _WIN32
    try {
        const std::wstring wide = fs::path(path).wstring();
        wchar_t buf[1024];
        const DWORD n = GetLongPathNameW(wide.c_str(), buf, 1024);
        if (n == 0 || n >= 1024) return path;
        return fs::path(std::wstring(buf, n)).string();
    } catch (...) {
        return path;
    }
#else
    return path;
#endif
}

fs::path data_dir(const fs::path& app, const Env& env, const WritableFn& is_writable) {
    if (auto named = env.get_nonempty("TOLLAMERE_DATA")) return anchored(app, *named, env);
    if (auto named = marker(app, env)) return *named;
    if (env.windows) {
        const std::string app_l = ascii_lower(long_form(app.string()));
        bool in_program_files = app_l.find("program files") != std::string::npos;
        for (const char* var : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
            if (auto pf = env.get_nonempty(var)) {
                if (app_l.rfind(ascii_lower(long_form(*pf)), 0) == 0) in_program_files = true;
            }
        }
        if (in_program_files || !is_writable(app)) {
            // An empty PROGRAMDATA would make the folder relative to the working folder.
            const std::string base = env.get_nonempty("PROGRAMDATA").value_or("C:\\ProgramData");
            return join(base, "Tollamere", env);
        }
    }
    return app;
}

fs::path user_dir(const fs::path& data, const Env& env) {
    if (!env.windows) return data;
    const std::string base = env.get_nonempty("LOCALAPPDATA").value_or(data.string());
    return join(base, "Tollamere", env);
}

std::optional<fs::path> key_dir(const fs::path& data, const Env& env) {
    if (env.windows) return user_dir(data, env);
    if (auto xdg = env.get_nonempty("XDG_CONFIG_HOME"); xdg && fs::path(*xdg).is_absolute())
        return fs::path(*xdg) / "tollamere";
    if (auto home = env.get_nonempty("HOME"); home && fs::path(*home).is_absolute())
        return fs::path(*home) / ".config" / "tollamere";
    return std::nullopt;
}

namespace {

// Copies `from` to `to` through a temporary file created 0600 and flushed, for a move across
// file systems. False (nothing left at `to`) on any failure.
bool copy_key(const fs::path& from, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return false;
    const fs::path part = to.string() + ".tmp";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
              ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(part.c_str(), to.c_str()) == 0) return true;
    ::unlink(part.c_str());
    return false;
}

}  // namespace

KeyPlace place_key_file(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    if (from == to || !fs::exists(from, ec)) return {to, {}};
    if (fs::exists(to, ec))
        return {to, "key file " + from.string() + " left where it is: " + to.string() +
                        " is the one in use"};
    fs::create_directories(to.parent_path(), ec);
    ::chmod(to.parent_path().c_str(), 0700);
    bool moved = ::rename(from.c_str(), to.c_str()) == 0;
    if (!moved && errno == EXDEV && copy_key(from, to)) moved = fs::remove(from, ec) || true;
    if (!moved)
        return {from, "key file " + from.string() + " could not be moved to " +
                          to.parent_path().string() + " (" + std::strerror(errno) +
                          "); it is used where it is"};
    if (const int dir = ::open(to.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {to, "key file moved from " + from.string() + " to " + to.string() +
                    " (keys live apart from the data they protect)"};
}

void prepare_data_dir(const fs::path& app, const fs::path& data) {
    fs::create_directories(data);
    if (data.native() == app.native()) return;
    const fs::path target = data / "settings.ini";
    const fs::path source = app / "settings.ini";
    if (fs::exists(target) || !fs::exists(source)) return;
    // Copied under another name first: a copy cut short must not become the settings file
    // that every later start would keep.
    const fs::path part = data / "settings.ini.tmp";
#ifdef _WIN32
    fs::copy_file(source, part, fs::copy_options::overwrite_existing);
#else
    // It holds the MQTT key and the admin PIN: owner-only from its first byte, whatever the
    // mode of the program folder's copy.
    std::ifstream in(source, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof())
        throw fs::filesystem_error("cannot read", source,
                                   std::make_error_code(std::errc::io_error));
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw fs::filesystem_error("cannot create", part,
                                   std::error_code(errno, std::generic_category()));
    auto fail = [&](const char* what) {
        const std::error_code ec(errno, std::generic_category());
        ::close(fd);
        ::unlink(part.c_str());
        throw fs::filesystem_error(what, part, ec);
    };
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) fail("cannot protect");  // it may have existed
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("cannot write");
        done += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) fail("cannot write");
    ::close(fd);
#endif
    fs::rename(part, target);
}

Folders choose_folders(const fs::path& app, const Env& env) {
    Folders f;
    f.app = app;
    f.data = data_dir(app, env);
    prepare_data_dir(f.app, f.data);
    f.user = user_dir(f.data, env);
    return f;
}

fs::path program_folder() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) exe = fs::absolute("tollamere", ec);
    return exe.parent_path();
}

const Folders& folders() {
    static const Folders chosen = choose_folders(program_folder(), Env::from_process());
    return chosen;
}

}  // namespace tollamere::appdirs
