// The folder rules, fed with made-up environments for both Windows and Linux, and the
// creation and settings copy on a real scratch folder.
#include <gtest/gtest.h>

#include "appdirs/appdirs.h"
#include "core/secret_box.h"
#include "test_util.h"

namespace ad = tollamere::appdirs;
namespace fs = std::filesystem;

namespace {

ad::Env windows_env(std::map<std::string, std::string> extra = {}) {
    ad::Env env;
    env.windows = true;
    env.vars = {{"ProgramFiles", "C:\\Program Files"},
                {"ProgramW6432", "C:\\Program Files"},
                {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
                {"PROGRAMDATA", "D:\\ProgramData"},
                {"LOCALAPPDATA", "C:\\Users\\op\\AppData\\Local"}};
    for (auto& [k, v] : extra)
        env.vars[k] = v;
    return env;
}

bool always(const fs::path&) {
    return true;
}
bool never(const fs::path&) {
    return false;
}

}  // namespace

TEST(AppDirs, WindowsDataFolderRules) {
    struct Case {
        const char* what;
        std::string app;
        std::map<std::string, std::string> extra;
        bool app_writable;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"below Program Files (x86)",
         "C:\\Program Files (x86)\\Tollamere",
         {},
         true,
         "D:\\ProgramData\\Tollamere"},
        {"Program Files named in any case",
         "C:\\PROGRAM FILES\\Tollamere",
         {},
         true,
         "D:\\ProgramData\\Tollamere"},
        {"below a Program Files folder of another name",
         "E:\\Apps64\\Tollamere",
         {{"ProgramFiles", "e:\\apps64"}},
         true,
         "D:\\ProgramData\\Tollamere"},
        {"writable folder elsewhere", "C:\\Tools\\Tollamere", {}, true, "C:\\Tools\\Tollamere"},
        {"read-only folder elsewhere",
         "C:\\Tools\\Tollamere",
         {},
         false,
         "D:\\ProgramData\\Tollamere"},
        {"PROGRAMDATA unset",
         "C:\\Program Files\\Tollamere",
         {{"PROGRAMDATA", ""}},
         true,
         "C:\\ProgramData\\Tollamere"},
        {"TOLLAMERE_DATA wins",
         "C:\\Program Files\\Tollamere",
         {{"TOLLAMERE_DATA", "F:\\Site"}},
         true,
         "F:\\Site"},
        {"TOLLAMERE_DATA empty is ignored",
         "C:\\Program Files\\Tollamere",
         {{"TOLLAMERE_DATA", ""}},
         true,
         "D:\\ProgramData\\Tollamere"},
        {"lower-case variable name",
         "C:\\Tools\\Tollamere",
         {{"tollamere_data", "\\\\nas\\t"}},
         true,
         "\\\\nas\\t"},
        {"relative TOLLAMERE_DATA is under APP",
         "C:\\Tools\\Tollamere",
         {{"TOLLAMERE_DATA", "data"}},
         true,
         "C:\\Tools\\Tollamere\\data"},
    };
    for (const auto& c : cases) {
        ad::Env env = windows_env(c.extra);
        if (c.extra.count("PROGRAMDATA")) env.vars.erase("PROGRAMDATA");
        EXPECT_EQ(ad::data_dir(c.app, env, c.app_writable ? always : never).string(), c.want)
            << c.what;
    }
    EXPECT_EQ(ad::user_dir("D:\\ProgramData\\Tollamere", windows_env()).string(),
              "C:\\Users\\op\\AppData\\Local\\Tollamere");
    EXPECT_EQ(ad::user_dir("D:\\Data", windows_env({{"LOCALAPPDATA", ""}})).string(),
              "D:\\Data\\Tollamere");
}

TEST(AppDirs, MarkerFileNamesTheDataFolder) {
    const fs::path app = tmtest::scratch_dir();
    const auto with_marker = [&](const std::string& text) {
        tmtest::write_file(app / "datadir.txt", text);
    };
    ad::Env win = windows_env();
    ad::Env lin;
    lin.vars = {{"SITE", "/srv/site"}, {"HOME", "/home/op"}};

    EXPECT_FALSE(ad::marker(app, lin).has_value());  // no file

    with_marker("  \r\n\t ");
    EXPECT_FALSE(ad::marker(app, lin).has_value());
    EXPECT_EQ(ad::data_dir(app, lin, always), app);  // blank marker: the next rule decides

    with_marker("%PROGRAMDATA%\\Site\r\n");
    EXPECT_EQ(ad::data_dir(app, win, always).string(), "D:\\ProgramData\\Site");
    EXPECT_EQ(ad::data_dir(app, win, always).string(), "D:\\ProgramData\\Site");

    with_marker("\xEF\xBB\xBF${SITE}/logs and $HOME/x $UNSET ${UNSET} 100%\n");
    EXPECT_EQ(ad::marker(app, lin)->string(), "/srv/site/logs and /home/op/x $UNSET ${UNSET} 100%");

    with_marker("site-data");  // relative: under APP, never under the working folder
    EXPECT_EQ(ad::marker(app, lin), app / "site-data");

    // TOLLAMERE_DATA comes before the marker.
    lin.vars["TOLLAMERE_DATA"] = "/srv/env";
    EXPECT_EQ(ad::data_dir(app, lin, always), fs::path("/srv/env"));
}

TEST(AppDirs, ExpandsReferencesAsPythonExpandvars) {
    ad::Env win = windows_env({{"A", "1"}, {"B-C", "2"}});
    ad::Env lin;
    lin.vars = {{"A", "1"}, {"A_B", "3"}};
    const std::vector<std::tuple<ad::Env*, std::string, std::string>> cases = {
        {&win, "%A%\\%a%\\%NOPE%", "1\\1\\%NOPE%"},
        {&win, "100%% $$ $B-C ${A} $A_B", "100% $ 2 1 $A_B"},
        {&win, "'%A%' %A%", "'%A%' 1"},
        {&win, "50% off", "50% off"},
        {&win, "${open", "${open"},
        {&lin, "%A% $A ${A} $A_B ${A}_B $ $9", "%A% 1 1 3 1_B $ $9"},
        {&lin, "${} ${open $NOPE", "${} ${open $NOPE"},
    };
    for (const auto& [env, in, want] : cases)
        EXPECT_EQ(ad::expand_vars(in, *env), want) << in;
}

TEST(AppDirs, CreatesTheFolderAndCopiesSettingsOnce) {
    const fs::path root = tmtest::scratch_dir();
    const fs::path app = root / "app";
    fs::create_directories(app);
    tmtest::write_file(app / "settings.ini", "[app]\nweb_port = 8080\n");
    fs::permissions(app / "settings.ini", fs::perms::owner_read | fs::perms::owner_write |
                                              fs::perms::group_read | fs::perms::others_read);
    ad::Env env;
    env.vars = {{"BASE", root.string()}};
    tmtest::write_file(app / "datadir.txt", "$BASE/deep/er/data\n");

    const ad::Folders f = ad::choose_folders(app, env);
    EXPECT_EQ(f.app, app);
    EXPECT_EQ(f.data, root / "deep/er/data");
    EXPECT_EQ(f.user, f.data);
    EXPECT_EQ(tmtest::read_file(f.data / "settings.ini"), "[app]\nweb_port = 8080\n");
    EXPECT_FALSE(fs::exists(f.data / "settings.ini.tmp"));
    // It holds the MQTT key and the admin PIN: owner-only, not the source's 0644.
    EXPECT_EQ(fs::status(f.data / "settings.ini").permissions(),
              fs::perms::owner_read | fs::perms::owner_write);

    // A later start finds the copy and leaves the user's edits alone.
    tmtest::write_file(f.data / "settings.ini", "[app]\nweb_port = 9090\n");
    ad::choose_folders(app, env);
    EXPECT_EQ(tmtest::read_file(f.data / "settings.ini"), "[app]\nweb_port = 9090\n");

    // The program folder as data folder: nothing to copy.
    fs::remove(app / "datadir.txt");
    const ad::Folders same = ad::choose_folders(app, env);
    EXPECT_EQ(same.data, app);
    EXPECT_EQ(tmtest::read_file(app / "settings.ini"), "[app]\nweb_port = 8080\n");

    // No settings.ini anywhere: none is created.
    const fs::path bare = root / "bare";
    fs::create_directories(bare);
    env.vars["TOLLAMERE_DATA"] = (root / "bare-data").string();
    ad::choose_folders(bare, env);
    EXPECT_TRUE(fs::is_directory(root / "bare-data"));
    EXPECT_FALSE(fs::exists(root / "bare-data" / "settings.ini"));
}

TEST(AppDirs, WriteTestLeavesNothingBehind) {
    const fs::path dir = tmtest::scratch_dir();
    EXPECT_TRUE(ad::writable(dir));
    EXPECT_FALSE(fs::exists(dir / ".tm_write_test"));
    tmtest::write_file(dir / ".tm_write_test", "old");  // a left-over file is overwritten
    EXPECT_TRUE(ad::writable(dir));
    EXPECT_FALSE(fs::exists(dir / ".tm_write_test"));
    EXPECT_FALSE(ad::writable(dir / "missing"));
    EXPECT_EQ(ad::long_form("C:\\PROGRA~1\\x"), "C:\\PROGRA~1\\x");  // no-op off Windows
}

TEST(AppDirs, ProgramFolderHoldsThisExecutable) {
    const fs::path folder = ad::program_folder();
    EXPECT_TRUE(folder.is_absolute());
    EXPECT_TRUE(fs::exists(folder / "appdirs_test"));
}

TEST(AppDirs, KeyFolderIsThePerUserConfigurationFolder) {
    auto linux_env = [](std::map<std::string, std::string> vars) {
        ad::Env env;
        env.vars = std::move(vars);
        return env;
    };
    const fs::path data = "/srv/tollamere";
    EXPECT_EQ(ad::key_dir(data, linux_env({{"XDG_CONFIG_HOME", "/x/cfg"}, {"HOME", "/home/op"}})),
              fs::path("/x/cfg/tollamere"));
    // A relative XDG_CONFIG_HOME is to be ignored, as the XDG rules say; an empty one too.
    EXPECT_EQ(ad::key_dir(data, linux_env({{"XDG_CONFIG_HOME", "cfg"}, {"HOME", "/home/op"}})),
              fs::path("/home/op/.config/tollamere"));
    EXPECT_EQ(ad::key_dir(data, linux_env({{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/op"}})),
              fs::path("/home/op/.config/tollamere"));
    EXPECT_EQ(ad::key_dir(data, linux_env({})), std::nullopt);
    EXPECT_EQ(ad::key_dir("D:\\data", windows_env()),
              fs::path("C:\\Users\\op\\AppData\\Local\\Tollamere"));
}

// A key an earlier release kept in the data folder moves once, byte for byte, so what it sealed
// still opens; a key already in the key folder is the one used.
TEST(AppDirs, KeyFileMovesOnceAndStillOpensWhatItSealed) {
    const fs::path dir = tmtest::scratch_dir();
    const fs::path old_key = dir / "data" / "lorawan_secret.key";
    const fs::path shared = dir / "config" / "tollamere" / "lorawan_secret.key";
    const fs::path new_key = dir / "config" / "tollamere" / "keys" / "id1" / "lorawan_secret.key";
    fs::create_directories(old_key.parent_path());
    std::string sealed;
    {
        tollamere::core::SecretBox box(old_key);
        sealed = box.protect("AppKey 00112233");
    }
    const std::string bytes = tmtest::read_file(old_key);
    const auto placed = ad::place_key_file(old_key, shared, new_key);
    EXPECT_EQ(placed.file, new_key);
    EXPECT_TRUE(placed.also_open.empty());
    EXPECT_NE(placed.note.find("moved"), std::string::npos) << placed.note;
    EXPECT_FALSE(fs::exists(old_key));
    EXPECT_EQ(tmtest::read_file(new_key), bytes);
    EXPECT_EQ(fs::status(new_key).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(new_key.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(tollamere::core::SecretBox(new_key).reveal(sealed), "AppKey 00112233");

    // Moved already: nothing to do, nothing said.
    EXPECT_EQ(ad::place_key_file(old_key, shared, new_key).file, new_key);
    EXPECT_EQ(ad::place_key_file(old_key, shared, new_key).note, "");
    // A move cut short between link and unlink: the copy in the data folder goes.
    tmtest::write_file(old_key, bytes);
    EXPECT_TRUE(ad::place_key_file(old_key, shared, new_key).also_open.empty());
    EXPECT_FALSE(fs::exists(old_key));
    // Another key in both places: the key folder's is used, the other left alone and still read.
    tmtest::write_file(old_key, "other");
    const auto both = ad::place_key_file(old_key, shared, new_key);
    EXPECT_EQ(both.file, new_key);
    EXPECT_EQ(both.also_open, std::vector<fs::path>{old_key});
    EXPECT_EQ(tmtest::read_file(old_key), "other");
    EXPECT_EQ(tmtest::read_file(new_key), bytes);
}

// The release with one key folder for all data folders kept one shared key there. It sealed the
// secrets of every data folder that had no key of its own, and those of a folder whose own key
// it left behind: each data folder now gets its own key and still reads the shared one, which
// stays where it is for the others.
TEST(AppDirs, EachDataFolderGetsItsOwnKeyAndStillReadsTheSharedOne) {
    const fs::path dir = tmtest::scratch_dir();
    const fs::path shared = dir / "config" / "tollamere" / "alerts_secret.key";
    fs::create_directories(shared.parent_path());
    std::string by_shared, by_b;
    {
        tollamere::core::SecretBox box(shared);
        by_shared = box.protect("mail password");
    }
    const fs::path b_key = dir / "b" / "alerts_secret.key";
    fs::create_directories(b_key.parent_path());
    {
        tollamere::core::SecretBox box(b_key);
        by_b = box.protect("token of B");
    }
    const fs::path own_a = dir / "config" / "tollamere" / "keys" / "A" / "alerts_secret.key";
    const fs::path own_b = dir / "config" / "tollamere" / "keys" / "B" / "alerts_secret.key";

    // Folder A had no key of its own: it gets a copy of the shared key.
    const auto a = ad::place_key_file(dir / "a" / "alerts_secret.key", shared, own_a);
    EXPECT_EQ(a.file, own_a);
    EXPECT_NE(a.note.find("copied"), std::string::npos) << a.note;
    EXPECT_EQ(tmtest::read_file(own_a), tmtest::read_file(shared));
    EXPECT_EQ(tollamere::core::SecretBox(a.file, a.also_open).reveal(by_shared), "mail password");

    // Folder B's own key moves to its own place; the shared one is read too.
    const auto b = ad::place_key_file(b_key, shared, own_b);
    EXPECT_EQ(b.file, own_b);
    EXPECT_EQ(b.also_open, std::vector<fs::path>{shared});
    tollamere::core::SecretBox box_b(b.file, b.also_open);
    EXPECT_EQ(box_b.reveal(by_b), "token of B");
    EXPECT_EQ(box_b.reveal(by_shared), "mail password");
    // A new seal uses B's own key only.
    const std::string resealed = box_b.protect("mail password");
    EXPECT_EQ(tollamere::core::SecretBox(own_b).reveal(resealed), "mail password");
    EXPECT_EQ(tollamere::core::SecretBox(shared).reveal(resealed), std::nullopt);
    EXPECT_TRUE(fs::exists(shared));

    // A folder with no key anywhere: its own place, made owner-only, nothing else.
    const fs::path own_c = dir / "config" / "tollamere" / "keys" / "C" / "alerts_secret.key";
    const auto c = ad::place_key_file(dir / "c" / "alerts_secret.key", {}, own_c);
    EXPECT_EQ(c.file, own_c);
    EXPECT_TRUE(c.also_open.empty());
    EXPECT_EQ(c.note, "");
}

// The id a data folder records is made once and read back after; a text that is no id is never
// replaced (a new id would orphan the keys of the old one).
TEST(AppDirs, DataFolderKeyIdIsMadeOnceAndNeverReplaced) {
    const fs::path dir = tmtest::scratch_dir();
    const fs::path id_file = dir / std::string(ad::KEY_ID_FILE);
    std::string note;
    const auto first = ad::folder_key_dir(dir / "cfg", id_file, note);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->parent_path(), dir / "cfg" / "keys");
    EXPECT_EQ(first->filename().string().size(), 32u);
    EXPECT_NE(note.find("id"), std::string::npos);
    note.clear();
    EXPECT_EQ(ad::folder_key_dir(dir / "cfg", id_file, note), first);
    EXPECT_EQ(note, "");
    EXPECT_EQ(tmtest::read_file(id_file), first->filename().string() + "\n");
    // A copy of the folder carries the id, so it finds the same keys.
    const fs::path copy = dir / "copy" / std::string(ad::KEY_ID_FILE);
    fs::create_directories(copy.parent_path());
    fs::copy_file(id_file, copy);
    EXPECT_EQ(ad::folder_key_dir(dir / "cfg", copy, note), first);

    tmtest::write_file(id_file, "../../etc\n");
    EXPECT_EQ(ad::folder_key_dir(dir / "cfg", id_file, note), std::nullopt);
    EXPECT_NE(note.find("names no key folder"), std::string::npos) << note;
    EXPECT_EQ(tmtest::read_file(id_file), "../../etc\n");
}
