// Settings: the typed readers over "settings.ini", the refusals that stop start-up, and the
// rewrite of the open_in line when the dashboard changes how it opens.
#include "core/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/app_context.h"
#include "core/log.h"
#include "test_util.h"

namespace tollamere::core {
namespace {

namespace fs = std::filesystem;

// Passes its own address to the sink, so it must stay where it was built: a copy or a move would
// leave the sink writing into the old object. Declare it before the call whose log lines are
// counted. The destructor takes the sink out, so a line logged by a later test cannot reach a dead
// vector.
struct LogCapture {
    std::vector<std::string> lines;
    LogCapture() {
        // The lambda captures nothing, because the object travels through ctx. emplace_back makes
        // a string of its own from the view, so the text outlives the call.
        set_log_sink([](std::string_view line,
                        void* ctx) { static_cast<LogCapture*>(ctx)->lines.emplace_back(line); },
                     this);
    }
    ~LogCapture() { set_log_sink(nullptr, nullptr); }
};

// Dereferences without a check, so it is only for gases that have setpoints. An unknown gas gives
// a null pointer, which is why the so2 check below calls setpoints_for itself.
const GasPair& gas(const Settings& s, std::string_view name) {
    return *s.setpoints_for(name);
}

TEST(Settings, ReadsEachTypeAsTheFileMeansIt) {
    struct Case {
        const char* name;
        std::string ini;
        std::function<void(const Settings&)> check;
    };
    // Each row is parsed from nothing, so no row sees the settings of another. A field that a row
    // does not mention still holds its default.
    const std::vector<Case> table = {
        {"defaults", "",
         [](const Settings& s) {
             EXPECT_EQ(s.mqtt_port, 8883);
             EXPECT_TRUE(s.mqtt_tls);
             EXPECT_EQ(s.mqtt_topic, "v3/+/devices/+/up");
             EXPECT_EQ(s.web_port, 8080);
             EXPECT_EQ(s.view, "window");
             EXPECT_EQ(s.offline_after_missed, 3);
             EXPECT_EQ(s.high_alarm_f, 95.0);
             EXPECT_EQ(s.er_thresholds, (std::vector<double>{10, 40, 80}));
             EXPECT_EQ(gas(s, "o2").a1, 19.5);
             EXPECT_TRUE(s.limits.empty());
         }},
        {"words",
         "[app]\nfahrenheit = Y\nkeep_pc_awake = maybe\nopen_in = BROWSER \n[mqtt]\ntls =\n",
         [](const Settings& s) {
             // Y does not count as yes, although On does in the next case.
             EXPECT_FALSE(s.show_fahrenheit);
             EXPECT_TRUE(s.keep_awake);
             EXPECT_FALSE(s.mqtt_tls);  // present but empty
             // Capitals and the blank after the word are dropped while parsing. view_word itself
             // does neither, as its own test shows.
             EXPECT_EQ(s.view, "browser");
         }},
        {"no_words", "[app]\nkeep_pc_awake = OFF\nfahrenheit = On\n",
         [](const Settings& s) {
             EXPECT_FALSE(s.keep_awake);
             EXPECT_TRUE(s.show_fahrenheit);
         }},
        {"numbers",
         "[app]\nweb_port = 8080.9\nmax_sensors = -2.5e1\nhigh_alarm_f = NoNe\nlow_alarm_f =\n"
         "offline_after_missed = .5\n",
         [](const Settings& s) {
             // The fraction is cut off, not rounded: 8080.9 gives 8080, where rounding would give
             // 8081.
             EXPECT_EQ(s.web_port, 8080);
             EXPECT_EQ(s.max_sensors, -25);  // toward zero
             // "none", in any mix of capitals, means no value at all. That differs from an empty
             // value, which leaves low_alarm_f at 35.
             EXPECT_FALSE(s.high_alarm_f.has_value());
             EXPECT_EQ(s.low_alarm_f, 35.0);  // empty keeps the default
             EXPECT_EQ(s.offline_after_missed, 0.5);
         }},
        {"texts", "[app]\nadmin_pin =\nlog_dir = my logs\n[mqtt]\npassword = abc #x\nuser = a#b\n",
         [](const Settings& s) {
             EXPECT_EQ(s.admin_pin, "");
             EXPECT_EQ(s.log_dir, "my logs");
             // A # opens a comment only after a blank, so "abc #x" ends at abc while "a#b" stays
             // whole.
             EXPECT_EQ(s.mqtt_pass, "abc");
             EXPECT_EQ(s.mqtt_user, "a#b");
         }},
        {"exact_names", "[mqtt]\nPort = 1\n[MQTT]\nport = 2\nhost = h\n",
         [](const Settings& s) {
             // Section and key names are matched with their capitals: "Port" is not "port" and
             // [MQTT] is not [mqtt], so none of the three values is read.
             EXPECT_EQ(s.mqtt_port, 8883);
             EXPECT_EQ(s.mqtt_host, Settings{}.mqtt_host);
         }},
        {"default_section", "[DEFAULT]\nweb_port = 9000\n[app]\n[mqtt]\nport = %(web_port)s\n",
         [](const Settings& s) {
             // [app] is there but empty, so the lookup falls back to [DEFAULT].
             EXPECT_EQ(s.web_port, 9000);
             // %(web_port)s is replaced first and the result read as a number. The name is looked
             // up from [mqtt], which also finds it through [DEFAULT].
             EXPECT_EQ(s.mqtt_port, 9000);
         }},
        {"limits",
         "[limits]\nFreezer* = -10, 10\nLab = , 80\nOne = 5\nThree = 1,2,3\nCold = none, NONE\n",
         [](const Settings& s) {
             // Five lines give three entries, in file order. "5" and "1,2,3" do not have exactly
             // two parts and are passed over without stopping the start. The ASSERT leaves the
             // lambda before a short list could be indexed.
             ASSERT_EQ(s.limits.size(), 3u);
             EXPECT_EQ(s.limits[0].pattern, "Freezer*");
             EXPECT_EQ(s.limits[0].low_f, -10.0);
             EXPECT_EQ(s.limits[0].high_f, 10.0);
             EXPECT_EQ(s.limits[1].pattern, "Lab");
             EXPECT_FALSE(s.limits[1].low_f.has_value());
             EXPECT_EQ(s.limits[1].high_f, 80.0);
             // A pair with neither side set is still an entry, not a skipped line.
             EXPECT_FALSE(s.limits[2].low_f || s.limits[2].high_f);
         }},
        {"gas", "[gas]\nH2S = 5, 10\nso2 = 1, 2\nco = 40\nO2 = 18,\n",
         [](const Settings& s) {
             // Unlike other keys, gas names match in any capitals: H2S sets h2s.
             EXPECT_EQ(gas(s, "h2s").a1, 5.0);
             EXPECT_EQ(gas(s, "h2s").a2, 10.0);
             EXPECT_EQ(s.setpoints_for("so2"), nullptr);
             // A single number is no pair, so "co = 40" leaves a1 at its default of 35.
             EXPECT_EQ(gas(s, "co").a1, 35.0);
             EXPECT_EQ(gas(s, "o2").a1, 18.0);
             // An empty second half means no a2; the first half is still taken.
             EXPECT_FALSE(gas(s, "o2").a2.has_value());
         }},
        {"corrosion",
         "[corrosion]\nalarm_class = g2\nwarn_class = G4\ner_alarm_level = SEVERE\n"
         "er_thresholds = 5, 20\n",
         [](const Settings& s) {
             // Class words are read in any capitals and stored as an index: g2 gives 1.
             EXPECT_EQ(s.corr_alarm_class, 1);
             EXPECT_EQ(s.corr_warn_class, 1);  // G4 is no class: unchanged
             EXPECT_EQ(s.er_alarm_level, 3);
             // The list replaces the default as a whole: two values stay two, and the default 80
             // is not kept as a third.
             EXPECT_EQ(s.er_thresholds, (std::vector<double>{5, 20}));
         }},
        {"corrosion_extra_thresholds",
         "[corrosion]\ner_thresholds = 5, 20, 50, 90\nalarm_class=G4\n",
         [](const Settings& s) {
             // Values after the third are dropped, here the 90.
             EXPECT_EQ(s.er_thresholds, (std::vector<double>{5, 20, 50}));
             EXPECT_EQ(s.corr_alarm_class, 2);
         }},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        c.check(parse_settings(c.ini));
    }
}

TEST(Settings, EmptyLimitsSectionGivesNoEntries) {
    EXPECT_TRUE(parse_settings("[limits]\n").limits.empty());
}

// The marker s3cret stands inside most of the bad values, so a message that quotes its input fails
// the second check. This matters most for the password row.
TEST(Settings, RefusalsNameLineSectionAndKeyButNeverTheValue) {
    struct Case {
        std::string ini;
        std::string where;  // "line N, [section] key"
    };
    const std::vector<Case> table = {
        {"[app]\nweb_port = s3cret\n", "line 2, [app] web_port"},
        {"[app]\n\nweb_port = none\n", "line 3, [app] web_port"},
        {"[app]\nhigh_alarm_f = 9s3cret\n", "line 2, [app] high_alarm_f"},
        {"[mqtt]\npassword = pa%s3cret\n", "line 2, [mqtt] password"},
        {"[app]\nnote = 50%s3cret\n", "line 2, [app] note"},  // not read, still refused
        {"[corrosion]\ner_thresholds = 5,,s3cret\n", "line 2, [corrosion] er_thresholds"},
        {"[corrosion]\ner_thresholds = 5, s3cret\n", "line 2, [corrosion] er_thresholds"},
        {"[limits]\nLab = s3cret, 80\n", "line 2, [limits] Lab"},
        {"[gas]\nh2s = 5, s3cret\n", "line 2, [gas] h2s"},
        {"[app]\nweb_port = 1e300\n", "line 2, [app] web_port"},
        {"[app]\nweb_port = inf\n", "line 2, [app] web_port"},
    };
    for (const auto& c : table) {
        // Stays empty when nothing is thrown, and then the search for the place fails, so a
        // missing refusal needs no check of its own.
        std::string msg;
        try {
            parse_settings(c.ini);
        } catch (const SettingsError& e) {
            msg = e.what();
        }
        EXPECT_NE(msg.find(c.where), std::string::npos) << c.ini << " -> " << msg;
        EXPECT_EQ(msg.find("s3cret"), std::string::npos) << msg;
    }
}

// The third way "none" is handled: high_alarm_f takes it as no value, web_port throws, and this
// key keeps its default of 3 and logs it.
TEST(Settings, OfflineAfterMissedNoneIsRefusedWithOneLogLine) {
    LogCapture log;
    Settings s = parse_settings("[app]\noffline_after_missed = None\n");
    EXPECT_EQ(s.offline_after_missed, 3);
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_NE(log.lines[0].find("offline_after_missed"), std::string::npos);
}

TEST(Settings, LoadReadsTheDataFolderFile) {
    auto dir = tmtest::scratch_dir();
    EXPECT_EQ(load_settings(dir).web_port, 8080);
    EXPECT_FALSE(fs::exists(dir / "settings.ini"));  // a missing file is not created

    // The \r must not stay on the header or the number, or neither would be recognised.
    tmtest::write_file(dir / "settings.ini", "[app]\r\nweb_port = 9090\r\n");
    EXPECT_EQ(load_settings(dir).web_port, 9090);

    tmtest::write_file(dir / "settings.ini", "[app]\nweb_port = x\n");
    try {
        load_settings(dir);
        ADD_FAILURE() << "an invalid file must stop start-up";
    } catch (const SettingsError& e) {
        // load_settings puts the file name in front of the place that parse_settings reports.
        EXPECT_NE(std::string(e.what()).find("settings.ini line 2, [app] web_port"),
                  std::string::npos)
            << e.what();
    }
}

// A [DEFAULT] value is found by name from every section, but it is no entry of the sections
// whose keys are the entries: a site's note under [DEFAULT] once stopped the start as a limit.
TEST(Settings, DefaultKeysAreNoLimitOrGasEntries) {
    auto dir = tmtest::scratch_dir();
    // Each [DEFAULT] line would show if it were taken as an entry: "Building 4" is no number and
    // would throw as a limit, and co would get an a1 of 1.
    tmtest::write_file(dir / "settings.ini",
                       "[DEFAULT]\nstore = Building 4, cold store\nco = 1, 2\nh2s = 7, 9\n"
                       "[mqtt]\nuser = %(store)s\n"
                       "[limits]\nFreezer* = -10, 10\n"
                       "[gas]\nh2s = 5, 15\n");
    const Settings s = load_settings(dir);
    ASSERT_EQ(s.limits.size(), 1u);
    EXPECT_EQ(s.limits[0].pattern, "Freezer*");
    EXPECT_EQ(s.limits[0].low_f, -10.0);
    EXPECT_EQ(s.limits[0].high_f, 10.0);
    EXPECT_EQ(gas(s, "h2s").a1, 5.0);  // the section's own line wins over [DEFAULT]
    EXPECT_EQ(gas(s, "h2s").a2, 15.0);
    EXPECT_EQ(gas(s, "co").json(), gas(Settings{}, "co").json());  // [DEFAULT]'s co is no entry
    EXPECT_EQ(s.mqtt_user, "Building 4, cold store");  // still found by name
}

TEST(Settings, FileThatCannotBeOpenedReadsAsEmpty) {
    auto dir = tmtest::scratch_dir();
    // A folder passes an existence check but cannot be read as a file, even by root, whom
    // permission bits would not stop.
    fs::create_directory(dir / "settings.ini");  // exists, but is no readable file
    LogCapture log;
    EXPECT_EQ(load_settings(dir).mqtt_port, 8883);
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST(SetView, ViewWordIsExact) {
    EXPECT_EQ(view_word("browser"), "browser");
    EXPECT_EQ(view_word("Browser"), "window");
    EXPECT_EQ(view_word(""), "window");
}

TEST(SetView, RewritesTheOpenInLine) {
    // Expected only where the line is inserted; an existing open_in line is replaced without it.
    const std::string comment =
        "; Open Tollamere in its own window (window) or a web browser tab (browser)\n";
    struct Case {
        const char* name;
        std::string in;
        std::string view;
        std::string out;
    };
    // A replaced line loses its old spacing and trailing comment. An inserted one goes right below
    // [app], and blank lines there are dropped. Line ends become \n even where nothing is set, but
    // a missing final newline stays missing. Without an [app] header at the start of a line, no
    // open_in line is added.
    const std::vector<Case> table = {
        {"equals", "[app]\nopen_in=window\nweb_port=1\n", "browser",
         "[app]\nopen_in              = browser\nweb_port=1\n"},
        {"colon_and_blanks", "[app]\nopen_in \t: browser ; old\n", "window",
         "[app]\nopen_in              = window\n"},
        {"every_line", "[app]\nopen_in = a\nopen_in=b", "browser",
         "[app]\nopen_in              = browser\nopen_in              = browser"},
        {"insert_after_header", "[mqtt]\nhost=x\n[app]  \n\n \nweb_port=1\n", "browser",
         "[mqtt]\nhost=x\n[app]\n" + comment + "open_in              = browser\nweb_port=1\n"},
        {"similar_key_is_not_open_in", "[app]\nopen_inx = 1\n", "browser",
         "[app]\n" + comment + "open_in              = browser\nopen_inx = 1\n"},
        {"header_at_end", "[app]", "window", "[app]\n" + comment + "open_in              = window"},
        {"crlf_and_cr", "[app]\r\nopen_in = window\r\nx=1\ry=2\r\n", "browser",
         "[app]\nopen_in              = browser\nx=1\ny=2\n"},
        {"no_header", "[mqtt]\r\nhost=x\r\n", "browser", "[mqtt]\nhost=x\n"},
        {"indented_header_is_not_header", "  [app]\n", "browser", "  [app]\n"},
    };
    for (const auto& c : table)
        EXPECT_EQ(rewrite_open_in(c.in, c.view), c.out) << c.name;
}

// The file starts at 0644, so the 0600 found afterwards comes from the write and not from the old
// file. The password is read back to show that lines outside [app] survive the rewrite.
TEST(SetView, WritesAnOwnerOnlyFileInPlace) {
    auto dir = tmtest::scratch_dir();
    auto path = dir / "settings.ini";
    tmtest::write_file(path, "[mqtt]\npassword = p\n[app]\nopen_in = window\n");
    ::chmod(path.c_str(), 0644);
    write_view_setting(dir, "browser");
    EXPECT_EQ(load_settings(dir).view, "browser");
    EXPECT_EQ(load_settings(dir).mqtt_pass, "p");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing but the settings file is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

// Loading accepts a missing file, but writing the view does not and creates none. The byte \xff is
// never valid UTF-8; the write throws and leaves the file byte for byte as it was.
TEST(SetView, FileErrorsReachTheCaller) {
    auto dir = tmtest::scratch_dir();
    EXPECT_THROW(write_view_setting(dir, "browser"), std::runtime_error);  // no file
    EXPECT_FALSE(fs::exists(dir / "settings.ini"));
    tmtest::write_file(dir / "settings.ini", "[app]\nx=\xff\n");
    EXPECT_THROW(write_view_setting(dir, "browser"), std::runtime_error);
    EXPECT_EQ(tmtest::read_file(dir / "settings.ini"), "[app]\nx=\xff\n");
}

// Two dashboard requests at once: whichever ends last, memory and file hold the same word.
TEST(SetView, MemoryAndFileAgreeAfterCallsAtOnce) {
    AppContext ctx;
    ctx.data = tmtest::scratch_dir();
    tmtest::write_file(ctx.data / "settings.ini", "[app]\nopen_in = window\n");
    for (int round = 0; round < 100; ++round) {
        // Holds both threads until the second has arrived, so that the calls overlap; otherwise
        // the first could finish before the other starts.
        std::atomic<int> ready{0};
        auto call = [&](const char* word) {
            ++ready;
            while (ready.load() < 2) {
            }
            ctx.set_view(word);
        };
        std::thread a(call, "window"), b(call, "browser");
        a.join();
        b.join();
        // Memory and file have to change as one step. If window were set in memory, then browser,
        // and the file written in the other order, memory would say browser and the file window.
        // Both threads are joined by now, so leaving the test here is fine.
        ASSERT_EQ(ctx.view(), load_settings(ctx.data).view) << "round " << round;
    }
}

// Demo mode's file names: the suffix goes before the extension, as the history and alert files
// have always had it; and a view change in demo mode leaves settings.ini as it is.
TEST(DemoFiles, SuffixBeforeTheExtensionAndNoSettingsWrite) {
    // The suffix goes before the last dot only, so a.b.json keeps its first one. A leading dot
    // starts no extension, and a name without an extension gets the suffix at its end.
    const struct {
        const char* name;
        const char* want;
    } cases[] = {
        {"floorplans.json", "floorplans_demo.json"},
        {"history.db", "history_demo.db"},
        {"lorawan_secret.key", "lorawan_secret_demo.key"},
        {"uplinks", "uplinks_demo"},
        {"a.b.json", "a.b_demo.json"},
        {".hidden", ".hidden_demo"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(suffixed_name(c.name, "_demo"), c.want) << c.name;
    EXPECT_EQ(suffixed_name("view_prefs.json", ""), "view_prefs.json");

    AppContext ctx;
    ctx.data = tmtest::scratch_dir();
    const std::string ini = "[app]\nopen_in = window\n";
    tmtest::write_file(ctx.data / "settings.ini", ini);
    ctx.file_suffix = "_demo";
    EXPECT_EQ(ctx.meta_path(), ctx.data / "sensors_meta_demo.json");
    // The change must show in memory while the file keeps its exact text.
    ctx.set_view("browser");
    EXPECT_EQ(ctx.view(), "browser");
    EXPECT_EQ(tmtest::read_file(ctx.data / "settings.ini"), ini);
}

}  // namespace
}  // namespace tollamere::core
