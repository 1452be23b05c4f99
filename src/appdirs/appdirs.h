// The program's three folders: APP (where the executable lies), DATA (where everything the
// program keeps lies: settings.ini, state files, history, logs) and USER (per-user files such
// as the dashboard window's browser profile). Chosen once at the very start of the process,
// before any component touches a file; the composition root asks first.
//
// The rules are written over an explicit environment (`Env`) so that both the Windows rules
// (Program Files, PROGRAMDATA, %NAME% references, backslash paths handled as text) and the
// Linux rules can be exercised on any machine.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tollamere::appdirs {

struct Folders {
    std::filesystem::path app, data, user;
};

// Environment variables and the platform whose rules apply. On Windows variable names are
// looked up without regard to case, as the system does.
struct Env {
    std::map<std::string, std::string> vars;
    bool windows = false;

    std::optional<std::string> get(const std::string& name) const;
    // Set and not empty.
    std::optional<std::string> get_nonempty(const std::string& name) const;
    // This process's environment, with the rules of the platform the program was built for.
    static Env from_process();
};

// Expands environment references as Python's os.path.expandvars does: $NAME and ${NAME}
// everywhere; on Windows also %NAME%, with "%%" and "$$" standing for one sign and text in
// single quotes left alone. A reference to a variable that is not set stays as written.
std::string expand_vars(std::string_view text, const Env& env);

// The data folder named by "datadir.txt" in `app`: the file's text, trimmed and expanded;
// nullopt when the file is missing, unreadable or holds only white space. A relative result
// is taken relative to `app`.
std::optional<std::filesystem::path> marker(const std::filesystem::path& app, const Env& env);

// The write test: creates ".tm_write_test" in the folder, writes "x", closes and deletes it.
// True only when every step succeeds.
bool writable(const std::filesystem::path& folder);

// The long form of a Windows path (8.3 names expanded); the path unchanged when the system
// cannot give one, and always off Windows. Only used for comparisons.
std::string long_form(const std::string& path);

using WritableFn = std::function<bool(const std::filesystem::path&)>;

// Decides the data folder, without creating anything: TOLLAMERE_DATA, then "datadir.txt",
// then on Windows the "Tollamere" folder in PROGRAMDATA when `app` is under Program Files or
// not writable, else `app` itself. Relative folders from the first two are taken relative to
// `app`, so the choice never depends on the working folder.
std::filesystem::path data_dir(const std::filesystem::path& app, const Env& env,
                               const WritableFn& is_writable = writable);

// Windows: "Tollamere" in LOCALAPPDATA, or in `data` when that is unset or empty. Elsewhere:
// `data` itself. Not created.
std::filesystem::path user_dir(const std::filesystem::path& data, const Env& env);

// The per-user configuration folder where the keys that seal secrets at rest live, apart from
// the data they protect (a copy of the data folder must not carry its own key): on Linux
// "tollamere" in $XDG_CONFIG_HOME (an absolute path, as the XDG rules ask), else in
// $HOME/.config; on Windows `user_dir`. nullopt when no such folder can be named. Not created.
std::optional<std::filesystem::path> key_dir(const std::filesystem::path& data, const Env& env);

// The file in the data folder that names the data folder's own key folder.
inline constexpr std::string_view KEY_ID_FILE = "key_id.txt";

// The id that `id_file` records: read, or made (32 random hex digits) and written once, durably,
// before any key is made under it. Two starts racing get the same id. A file whose text is no id
// is never replaced. `note` is the line to log (a new id, or why there is none).
std::optional<std::string> key_id(const std::filesystem::path& id_file, std::string& note);

// Where one data folder's keys live: `keys` (from key_dir) / "keys" / its id. Each data folder
// has its own key, so one site's secrets are never opened with another's; a copy of a data
// folder that kept its id file shares its original's key, which is sound because a key is
// never replaced once it exists. nullopt when there is no key folder or no id (the keys then
// stay in the data folder, as without a home folder).
std::optional<std::filesystem::path> folder_key_dir(const std::filesystem::path& keys,
                                                    const std::filesystem::path& id_file,
                                                    std::string& note);

// Where a key file is used from, and the older keys that may have sealed part of the data:
//  - `own`, the data folder's own key (in folder_key_dir), once it exists;
//  - `earlier`, where releases before the key folder kept it (the data folder): moved to `own`
//    when `own` is missing; when the move fails it stays and is used where it is;
//  - `shared`, where the release with one key folder for every data folder kept it: copied to
//    `own` when neither of the others exists (that release sealed this folder's secrets with
//    it), and otherwise read as an older key. It is never moved or removed: other data folders
//    of the same user may need it too.
// The older keys that remain go to `also_open`, so that what they sealed still opens and is
// sealed with `file` at the next save. `note` is the line to log, empty when nothing happened.
struct KeyPlace {
    std::filesystem::path file;
    std::vector<std::filesystem::path> also_open;
    std::string note;
};
KeyPlace place_key_file(const std::filesystem::path& earlier, const std::filesystem::path& shared,
                        const std::filesystem::path& own);

// Creates the data folder with its parents, and gives a new data folder the program folder's
// "settings.ini" when it has none. Throws std::filesystem::filesystem_error when the folder
// cannot be created or the file cannot be copied: the program cannot run without them.
void prepare_data_dir(const std::filesystem::path& app, const std::filesystem::path& data);

// data_dir + prepare_data_dir + user_dir.
Folders choose_folders(const std::filesystem::path& app, const Env& env);

// The folder of the running executable (/proc/self/exe), absolute.
std::filesystem::path program_folder();

// The process's folders, chosen on the first call from program_folder() and the process
// environment; the same object for the life of the process. Call first from the main thread.
const Folders& folders();

}  // namespace tollamere::appdirs
