#include "appdirs/appdirs.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "core/utf8.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/random.h>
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

std::string fmt_hex_byte(unsigned char b) {
    static constexpr char digits[] = "0123456789abcdef";
    return {digits[b >> 4], digits[b & 15]};
}

void sync_folder(const fs::path& folder) {
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    ::fsync(dir);
    ::close(dir);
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

std::optional<std::string> key_id(const fs::path& id_file, std::string& note) {
    int read_err = 0;
    const auto read_id = [&]() -> std::optional<std::string> {
        std::ifstream f(id_file, std::ios::binary);
        if (!f) {
            read_err = errno ? errno : EIO;
            return std::nullopt;
        }
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        return core::trim(text);
    };
    const auto usable = [](const std::string& id) {
        if (id.empty() || id.size() > 64) return false;
        for (char c : id)
            if (!is_word(c) && c != '-') return false;
        return true;
    };
    std::error_code ec;
    if (fs::exists(id_file, ec)) {
        auto id = read_id();
        if (id && usable(*id)) return id;
        if (!id) {
            // What it names is not known: nothing is made in its place.
            note = id_file.string() + " cannot be read (" + std::strerror(read_err) +
                   "); it is left as it is and the keys stay in the data folder";
            return std::nullopt;
        }
        note = id_file.string() + " names no key folder (it should hold one line of letters and "
                                  "digits); it is left as it is and the keys stay in the data folder";
        return std::nullopt;
    }
    unsigned char raw[16];
    if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
        note = std::string("cannot make an id for the data folder's keys: ") + std::strerror(errno);
        return std::nullopt;
    }
    std::string id;
    for (unsigned char b : raw) id += fmt_hex_byte(b);
    // Written whole and flushed under another name, then linked into place: a kill leaves no id
    // or the whole one, and a start that raced us keeps its own and we read it.
    const fs::path part = id_file.string() + "." + std::to_string(::getpid()) + ".tmp";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        note = "cannot write " + part.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    const std::string line = id + "\n";
    bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
              ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    const int err = ok && ::link(part.c_str(), id_file.c_str()) != 0 ? errno : 0;
    ::unlink(part.c_str());
    if (!ok || (err && err != EEXIST)) {
        note = "cannot write " + id_file.string() + ": " + std::strerror(ok ? err : errno);
        return std::nullopt;
    }
    sync_folder(id_file.parent_path());
    if (err == EEXIST) {
        auto other = read_id();
        if (other && usable(*other)) return other;
        return std::nullopt;
    }
    note = "this data folder's keys are kept under the id " + id + " (recorded in " +
           id_file.string() + ")";
    return id;
}

std::optional<fs::path> folder_key_dir(const fs::path& keys, const fs::path& id_file,
                                       std::string& note) {
    auto id = key_id(id_file, note);
    if (!id) return std::nullopt;
    return keys / "keys" / *id;
}

namespace {

bool same_bytes(const fs::path& a, const fs::path& b) {
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    const std::string x((std::istreambuf_iterator<char>(fa)), std::istreambuf_iterator<char>());
    const std::string y((std::istreambuf_iterator<char>(fb)), std::istreambuf_iterator<char>());
    return x == y;
}

// A data folder's key folder (".../tollamere/keys/<id>") with its parents; it and the two
// folders above it owner-only.
void make_key_folder(const fs::path& dir) {
    std::error_code ec;
    const bool made = !fs::is_directory(dir, ec);
    fs::create_directories(dir, ec);
    const fs::path keys = dir.parent_path(), top = keys.parent_path();
    for (const fs::path& d : {dir, keys, top})
        ::chmod(d.c_str(), 0700);
    // The new folders' names on disk before a key is put in them.
    if (made)
        for (const fs::path& d : {keys, top, top.parent_path()})
            sync_folder(d);
}

// Puts a copy of `from` at `to` through a temporary file created 0600 and flushed, linked into
// place so that an existing `to` is never replaced. False (nothing left at `to`) on any failure.
bool copy_key(const fs::path& from, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in && !in.eof()) return false;
    const fs::path part = to.string() + "." + std::to_string(::getpid()) + ".tmp";
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
              ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::link(part.c_str(), to.c_str()) == 0;
    const int err = errno;
    ::unlink(part.c_str());
    errno = err;
    return ok;
}

}  // namespace

KeyPlace place_key_file(const fs::path& earlier, const fs::path& shared, const fs::path& own) {
    std::error_code ec;
    KeyPlace out{own, {}, {}};
    const bool have_earlier = earlier != own && fs::exists(earlier, ec);
    const bool have_shared = !shared.empty() && shared != own && fs::exists(shared, ec);
    if (fs::exists(own, ec)) {
        if (have_earlier) {
            // A move cut short between its two steps leaves the same key in both places.
            if (same_bytes(earlier, own))
                fs::remove(earlier, ec);
            else
                out.also_open.push_back(earlier);
        }
        if (have_shared) out.also_open.push_back(shared);
        return out;
    }
    make_key_folder(own.parent_path());
    if (!fs::is_directory(own.parent_path(), ec)) {
        // No key folder can be made (a read-only home folder): the key this folder used last
        // stays in use where it is; a new one is made in the data folder.
        out.file = have_earlier || !have_shared ? earlier : shared;
        if (have_earlier && have_shared) out.also_open.push_back(shared);
        out.note = "cannot make the key folder " + own.parent_path().string() +
                   "; the secret key stays in " + out.file.parent_path().string();
        return out;
    }
    if (have_earlier) {
        // Linked, then unlinked: an own key that appeared meanwhile is never replaced, and a
        // kill between the two steps leaves the key in both places, never in neither.
        bool placed = ::link(earlier.c_str(), own.c_str()) == 0;
        int err = placed ? 0 : errno;
        if (!placed && err == EXDEV) {
            placed = copy_key(earlier, own);
            err = placed ? 0 : errno;
        }
        if (placed) {
            sync_folder(own.parent_path());
            fs::remove(earlier, ec);
            out.note = "key file moved from " + earlier.string() + " to " + own.string() +
                       " (keys live apart from the data they protect)";
        } else if (err == EEXIST) {
            out.also_open.push_back(earlier);
        } else {
            out.file = earlier;
            out.note = "key file " + earlier.string() + " could not be moved to " +
                       own.parent_path().string() + " (" + std::strerror(err) +
                       "); it is used where it is";
        }
        if (have_shared) out.also_open.push_back(shared);
        return out;
    }
    if (have_shared) {
        if (copy_key(shared, own)) {
            sync_folder(own.parent_path());
            out.note = "key file " + shared.string() + " copied to " + own.string() +
                       " (each data folder has its own key now; the shared one stays for the "
                       "other data folders that used it)";
        } else if (errno == EEXIST) {
            out.also_open.push_back(shared);
        } else {
            out.file = shared;
            out.note = "key file " + shared.string() + " could not be copied to " +
                       own.parent_path().string() + " (" + std::strerror(errno) +
                       "); it is used where it is";
        }
        return out;
    }
    return out;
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
