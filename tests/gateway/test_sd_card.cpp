// The gateway-box card writer on a card folder made in the test: the drive list from a fake mount
// table, a write checked file by file and written again, every refusal leaving the card byte for
// byte as it was, and the pieces of the write (settings PIN, command line, SPI block, shell
// quoting checked by bash, the WPA key against the IEEE 802.11i vectors, the password hash
// checked by OpenSSL's own SHA-512-crypt).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <map>

#include "core/error.h"
#include "core/settings.h"
#include "gateway/config.h"
#include "gateway/sd_card.h"
#include "refusal.h"
#include "test_util.h"

namespace tmtest {
namespace {

namespace fs = std::filesystem;
namespace tg = tollamere::gateway;
using Json = tollamere::core::Json;

const std::string CMDLINE = "console=serial0,115200 console=tty1 root=PARTUUID=4e639091-02 rootfstype=ext4 fsck.repair=yes rootwait";
// Windows line ends, extra blank lines after [app] and no admin_pin line: the card's copy must
// come out with plain line ends and the PIN directly under [app].
const std::string SETTINGS = "[mqtt]\r\nhost = broker.example\r\n\r\n[app]\r\n\r\n\r\nweb_port = 8090\r\n";

// Every file below `root` with its content (folders as "<dir>"), to compare a card before and
// after.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        // Folders are recorded too, so an empty folder that was added or removed also shows up in
        // a comparison.
        out[rel] = e.is_directory() ? "<dir>" : read_file(e.path());
    }
    return out;
}

// Builds a zip from name and content pairs; a name ending in a slash becomes a folder entry. An
// ASSERT here ends only this helper, not the test that called it.
void make_zip(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& entries) {
    int err = 0;
    zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (const auto& [name, data] : entries) {
        if (name.ends_with('/')) {
            zip_dir_add(z, name.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        // libzip takes over this buffer (last argument 1 below) and releases it with free(), hence
        // malloc and not new. The extra byte keeps the request above zero for an empty file.
        auto* copy = static_cast<char*>(malloc(data.size() + 1));
        memcpy(copy, data.data(), data.size());
        zip_source_t* s = zip_source_buffer(z, copy, data.size(), 1);
        ASSERT_GE(zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE), 0);
    }
    // libzip writes the archive to disk on closing, so a failure to write shows up here.
    ASSERT_EQ(zip_close(z), 0);
}

// This PC (program folder with the box files, data folder) and one card mounted below a fake
// media folder.
class SdCard : public ::testing::Test {
protected:
    // Lays out a complete, valid starting state, so that form() with src is accepted as it stands
    // and each test spoils just what it is about.
    void SetUp() override {
        dir = scratch_dir();
        here = dir / "app";
        data = dir / "data";
        // The blank in the folder name makes each write depend on the mount table's escaping being
        // undone.
        card = dir / "media" / "anna" / "boot fs";
        fs::create_directories(here / "gateway_box");
        fs::create_directories(data);
        fs::create_directories(card / "overlays");
        write_file(here / "gateway_box" / "firstrun.sh", "#!/bin/bash\r\necho box\r\n");
        // Besides ordinary entries the archive has one name that climbs upwards and one absolute
        // name; both have to end up below the card's own program folder.
        make_zip(here / "gateway_box" / "tollamere_pi.zip",
                 {{"tollamere", "PROGRAM"},
                  {"web/", ""},
                  {"web/dashboard.html", "<html>"},
                  {"gateway_box/firstrun.sh", "#!/bin/bash\n"},
                  {"../../escape.txt", "kept inside"},
                  {"/abs/x.txt", "kept inside too"}});
        write_file(data / "settings.ini", SETTINGS);
        write_file(card / "cmdline.txt", CMDLINE + "\n");
        write_file(card / "config.txt", "[all]\r\narm_64bit=1\r\n\r\n");
        write_file(card / "kernel8.img", "KERNEL");
        write_file(card / "overlays" / "spi.dtbo", "DTBO");
        // The row begins with a blank, and the card must still be found, since a path that is not
        // in the drive list is refused.
        mounts(" /dev/sdz1 " + escaped(card) + " vfat rw,nosuid 0 0\n");
        src.here = here;
        src.data = data;
        // The scan reads this table and this device tree in place of the system's own, so drives
        // mounted on the test machine play no part.
        src.scan.mounts = dir / "mounts";
        src.scan.sys_block = dir / "sys";
        src.scan.media_roots = {(dir / "media").string() + "/"};
    }
    // Writes a blank as the octal code \040, as Linux does in its mount table: "boot fs" becomes
    // "boot\040fs".
    static std::string escaped(const fs::path& p) {
        std::string out;
        for (char c : p.string()) out += c == ' ' ? std::string("\\040") : std::string(1, c);
        return out;
    }
    // Replaces the whole table, so a test that calls it again must list the card again. The root
    // file system's row comes first each time.
    void mounts(const std::string& table) {
        write_file(dir / "mounts", "/dev/sda2 / ext4 rw 0 0\n" + table);
    }
    // A form that is accepted in full. The host has a capital letter to show that it is lowered,
    // and the network name and password are a pair with a published key.
    Json form() const {
        return {{"path", card.string()}, {"host", "Box-1"},    {"password", "s3cret pass"},
                {"pin", "1234"},         {"ssid", "IEEE"},     {"wifi_password", "password"}};
    }
    // Splits each line of tm.env at its first equals sign, so later ones stay in the value. Shell
    // quotes are kept, and the tests compare them as well.
    std::map<std::string, std::string> env_lines() const {
        std::map<std::string, std::string> m;
        std::istringstream in(read_file(card / "tm.env"));
        for (std::string l; std::getline(in, l);) m[l.substr(0, l.find('='))] = l.substr(l.find('=') + 1);
        return m;
    }

    fs::path dir, here, data, card;
    tg::SdSources src;
};

// Of six mounted rows two may be listed. The others fail on one point each: no config.txt, an ext4
// file system, a removable flag of 0, or a mount point that is neither below the media folder nor
// known as removable.
TEST_F(SdCard, DriveListTakesOnlyRemovableFatCardsWithBothBootFiles) {
    const fs::path plain = dir / "media" / "anna" / "NO_CONFIG";
    const fs::path linux_part = dir / "media" / "anna" / "rootfs";
    const fs::path own_boot = dir / "elsewhere" / "reader";
    const fs::path fixed = dir / "elsewhere" / "fixed";
    for (const auto& p : {plain, linux_part, own_boot, fixed}) {
        fs::create_directories(p);
        write_file(p / "cmdline.txt", "x");
        // The folder NO_CONFIG gets cmdline.txt alone, which must not be enough to count as a boot
        // card.
        if (p != plain) write_file(p / "config.txt", "x");
    }
    // A first-boot script on the card is what makes the list report it as prepared.
    write_file(own_boot / "firstrun.sh", "#!/bin/bash\n");
    // A card reader outside the media folders, known as removable by the kernel's flag.
    fs::create_directories(dir / "sys" / "devices" / "sdy" / "sdy1");
    write_file(dir / "sys" / "devices" / "sdy" / "removable", "1\n");
    fs::create_directories(dir / "sys" / "devices" / "sdx" / "sdx1");
    write_file(dir / "sys" / "devices" / "sdx" / "removable", "0\n");
    fs::create_directories(dir / "sys");
    // As in the kernel's own tree, the partition's name is a link into its disk's folder, and the
    // removable flag lies one level above the link's target.
    fs::create_symlink(dir / "sys" / "devices" / "sdy" / "sdy1", dir / "sys" / "sdy1");
    fs::create_symlink(dir / "sys" / "devices" / "sdx" / "sdx1", dir / "sys" / "sdx1");
    // The last rows, a word without fields and an empty line, must be skipped without upsetting
    // the rest of the list.
    mounts("/dev/sdz1 " + escaped(card) + " vfat rw 0 0\n" +
           "/dev/sdw1 " + plain.string() + " vfat rw 0 0\n" +
           "/dev/sdz2 " + linux_part.string() + " ext4 rw 0 0\n" +
           "/dev/sdy1 " + own_boot.string() + " vfat rw 0 0\n" +
           "/dev/sdx1 " + fixed.string() + " vfat rw 0 0\n" +
           "/dev/mmcblk0p1 /boot/firmware vfat rw 0 0\n" +
           "garbage\n\n");
    const auto drives = tg::sd_drives(src.scan);
    ASSERT_EQ(drives.size(), 2u);
    // "elsewhere" sorts before "media", although its row comes later in the table.
    EXPECT_EQ(drives[0].path, own_boot.string());  // sorted by path
    EXPECT_TRUE(drives[0].prepared);
    EXPECT_EQ(drives[1].path, card.string());  // the blank in the mount table undone
    EXPECT_FALSE(drives[1].prepared);
    EXPECT_GE(drives[1].free_mb, 0);

    // A table that cannot be read gives an empty list and not an exception.
    src.scan.mounts = dir / "no such table";
    EXPECT_TRUE(tg::sd_drives(src.scan).empty());
}

// Checks the whole result of a first write, then writes the same card again to show that old
// program files go and that the boot files do not grow.
TEST_F(SdCard, WrittenFileByFileThenWrittenAgain) {
    const auto before = snapshot(card);
    const tg::SdCardResult r = tg::sd_write(form(), src);
    // The typed name Box-1 comes back in lower case, and the address is built from that form.
    EXPECT_EQ(r.host, "box-1");
    EXPECT_EQ(r.url, "http://box-1.local:8090");  // the web port the box will serve on

    const fs::path p = card / "tollamere";
    EXPECT_EQ(read_file(p / "tollamere"), "PROGRAM");
    EXPECT_EQ(read_file(p / "web" / "dashboard.html"), "<html>");
    // The upward steps are dropped from "../../escape.txt" and the leading slash from
    // "/abs/x.txt"; the remaining path is kept below the program folder.
    EXPECT_EQ(read_file(p / "escape.txt"), "kept inside");
    EXPECT_EQ(read_file(p / "abs" / "x.txt"), "kept inside too");
    EXPECT_FALSE(fs::exists(dir / "media" / "escape.txt"));
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));

    // The two blank lines after [app] are gone, the PIN stands right below the header and the
    // carriage returns are removed.
    EXPECT_EQ(read_file(p / "settings.ini"),
              "[mqtt]\nhost = broker.example\n\n[app]\nadmin_pin            = 1234\nweb_port = 8090\n");
    // The expected file is the default configuration with two values changed, so a new default
    // needs no change here. The text check further down pins the order of the first keys.
    Json gw = tg::default_config();
    gw["enabled"] = true;
    gw["source"] = "lorawan";
    EXPECT_EQ(read_file(p / "gateway.json"), gw.dump(2, ' ', true));
    EXPECT_TRUE(read_file(p / "gateway.json").starts_with("{\n  \"enabled\": true,\n  \"source\": \"lorawan\",\n  \"poll_s\": 2,"));
    EXPECT_EQ(read_file(p / "modbus.json"),
              "{\n  \"enabled\": true,\n  \"port\": 502,\n  \"unit_id\": 0,\n  \"allow\": \"\",\n  \"slots\": {}\n}");

    auto env = env_lines();
    // The exact count makes an additional variable in the file fail the test, even one that is not
    // looked up below.
    EXPECT_EQ(env.size(), 6u);
    EXPECT_EQ(env["TM_HOST"], "'box-1'");
    EXPECT_EQ(env["TM_WIFI_SSID"], "'IEEE'");
    // The 64-digit key derived from the password and the network name is stored, not the password
    // itself.
    EXPECT_EQ(env["TM_WIFI_PASS"], "'f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e'");
    EXPECT_EQ(env["TM_COUNTRY"], "US");
    EXPECT_EQ(env["TM_TZ"], "America/New_York");
    // Cuts off the surrounding shell quotes; what is left starts with $6$, the mark of
    // SHA-512-crypt.
    const std::string hash = env["TM_PASS"].substr(1, env["TM_PASS"].size() - 2);
    ASSERT_TRUE(hash.starts_with("$6$"));
    EXPECT_EQ(read_file(card / "tm.env").find("s3cret"), std::string::npos);
    EXPECT_EQ(read_file(card / "tm.env").find("'password'"), std::string::npos);
    // OpenSSL's own SHA-512-crypt, given the salt, gives the same hash for the typed password.
    const std::string salt = hash.substr(3, hash.find('$', 3) - 3);
    // openssl reads one password per line, so the line end is not part of the password.
    write_file(dir / "pw", "s3cret pass\n");
    EXPECT_EQ(run_capture("openssl passwd -6 -salt '" + salt + "' -in " + (dir / "pw").string()),
              hash + "\n");

    EXPECT_EQ(read_file(card / "firstrun.sh"), "#!/bin/bash\necho box\n");
    // The start-up parameters join the existing single line, since the kernel's command line has
    // to stay on one line.
    EXPECT_EQ(read_file(card / "cmdline.txt"), CMDLINE + std::string(tg::FIRSTRUN_PARAMS) + "\n");
    // The card's file ended in a blank line with Windows line ends; exactly one blank line
    // separates the old text from the new block.
    const std::string config =
        "[all]\narm_64bit=1\n\n# Tollamere Gateway: RAK2287 radio on SPI\n[all]\ndtparam=spi=on\n";
    EXPECT_EQ(read_file(card / "config.txt"), config);
    // Raspberry Pi OS's own files are left alone.
    EXPECT_EQ(read_file(card / "kernel8.img"), before.at("kernel8.img"));
    EXPECT_EQ(read_file(card / "overlays" / "spi.dtbo"), "DTBO");
    // No temporary file may be left anywhere on the card once the write has returned.
    for (const auto& e : fs::recursive_directory_iterator(card))
        EXPECT_FALSE(e.path().string().ends_with(".tmp")) << e.path();

    // Again, now with a file only the first write had and a drive listed as prepared.
    ASSERT_TRUE(tg::sd_drives(src.scan).at(0).prepared);
    // A file that is not in the archive: it disappears only if the second write replaces the
    // program folder instead of copying over it.
    write_file(p / "stale.txt", "old");
    Json again = form();
    // The form still carries a Wi-Fi password. Without a network name it must not be used, so both
    // variables come out empty.
    again["ssid"] = "";
    tg::sd_write(again, src);
    EXPECT_FALSE(fs::exists(p / "stale.txt"));
    EXPECT_EQ(read_file(p / "tollamere"), "PROGRAM");
    // The parameters from the first write are already in the line and must not be added a second
    // time.
    EXPECT_EQ(read_file(card / "cmdline.txt"), CMDLINE + std::string(tg::FIRSTRUN_PARAMS) + "\n");
    EXPECT_EQ(read_file(card / "config.txt"), config);
    env = env_lines();
    EXPECT_EQ(env["TM_WIFI_SSID"], "''");
    EXPECT_EQ(env["TM_WIFI_PASS"], "''");
    EXPECT_NE(env["TM_PASS"], "'" + hash + "'");  // a new salt each time
}

// Each case changes the accepted form in one or more fields. A refusal must carry the message of
// the first failing check, in the order path, host, password, PIN, network name, Wi-Fi password.
TEST_F(SdCard, FormChecksInOrderLeaveTheCardUntouched) {
    const std::string M1(tg::SD_NOT_A_CARD), M2 = tg::sd_bad_host_message(),
                      M3(tg::SD_BAD_PASSWORD), M4(tg::SD_BAD_PIN), M5(tg::SD_BAD_SSID),
                      M6(tg::SD_BAD_WIFI_PASSWORD), OK = "(accepted)";
    EXPECT_EQ(M2, "Gateway name: letters, digits and dashes only, e.g. tollamere-gw");
    std::string upper = card.string();
    // Only the last letter differs, "boot fS" for "boot fs", so the path comparison has to respect
    // case.
    upper[upper.size() - 1] = 'S';
    struct Case {
        const char* what;
        Json changes;
        std::string expect;
    };
    // Pairs around a limit show where it lies: a host of 31 characters passes and 32 fails. The
    // password with a NUL is nine characters long, so it is not refused for its length.
    const Case cases[] = {
        {"path in another case", {{"path", upper}}, M1},
        {"path not listed", {{"path", (dir / "media").string()}}, M1},
        {"path missing", {{"path", nullptr}}, M1},
        {"host with a leading dash", {{"host", "-box"}}, M2},
        {"host of 32", {{"host", std::string(32, 'a')}}, M2},
        {"host of 31", {{"host", std::string(31, 'a')}}, OK},
        {"host with a dot", {{"host", "box.1"}}, M2},
        {"host with an underscore", {{"host", "box_1"}}, M2},
        {"empty host", {{"host", ""}}, M2},
        {"host absent gives the default", {{"host", nullptr}}, OK},
        {"password of 7", {{"password", "1234567"}}, M3},
        {"password of 8 blanks", {{"password", "        "}}, OK},
        {"password with a NUL", {{"password", std::string("abcd\0efgh", 9)}}, M3},
        {"PIN with blanks", {{"pin", " 123456 "}}, OK},
        {"PIN as a number", {{"pin", 98765}}, OK},
        {"PIN of 3", {{"pin", "123"}}, M4},
        {"PIN of 11", {{"pin", "12345678901"}}, M4},
        {"PIN with a letter", {{"pin", "12a4"}}, M4},
        {"several faults: the first", {{"host", "a.b"}, {"password", "x"}, {"pin", "1"}}, M2},
        {"SSID of 33 bytes", {{"ssid", std::string(33, 's')}}, M5},
        {"Wi-Fi password of 7", {{"wifi_password", "1234567"}}, M6},
        {"Wi-Fi password of 64 letters", {{"wifi_password", std::string(64, 'x')}}, M6},
        {"Wi-Fi key of 64 hex digits", {{"wifi_password", std::string(64, 'A')}}, OK},
        {"no Wi-Fi password: an open network", {{"wifi_password", ""}}, OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An accepted case leaves its files on the card. Clearing them before the snapshot means
        // that a refused case which writes again shows up as a difference.
        fs::remove_all(card / "tollamere");
        fs::remove(card / "tm.env");
        write_file(card / "cmdline.txt", CMDLINE + "\n");
        const auto before = snapshot(card);
        Json f = form();
        // A null in a case means that the field is missing from the form; any other value replaces
        // the field.
        for (const auto& [k, v] : c.changes.items()) {
            if (v.is_null())
                f.erase(k);
            else
                f[k] = v;
        }
        EXPECT_EQ(refusal([&] { tg::sd_write(f, src); }), c.expect);
        if (c.expect != OK) {
            EXPECT_EQ(snapshot(card), before);
        }
    }
    // An array is valid JSON but has no fields, so it is refused with a message of its own.
    EXPECT_EQ(refusal([&] { tg::sd_write(Json::array(), src); }),
              "The request body must be a JSON object.");
    // A 64-digit key is the key itself; the host default when none is given.
    Json f = form();
    f.erase("host");
    f["wifi_password"] = std::string(64, 'A');
    EXPECT_EQ(tg::sd_write(f, src).host, "tollamere-gw");
    EXPECT_EQ(env_lines()["TM_WIFI_PASS"], "'" + std::string(64, 'a') + "'");
}

TEST_F(SdCard, MissingOrBadSourcesAreFoundBeforeAnythingIsDeleted) {
    // With files from an earlier write in place, a refusal that comes after the old program folder
    // was deleted would change the snapshot.
    tg::sd_write(form(), src);  // a card holding an earlier write
    struct Case {
        const char* what;
        // These functions change files on the PC or on the card. They capture by reference, so
        // they work on the fixture's folders and on `box`.
        std::function<void()> spoil;
        const char* message_part;
    };
    const fs::path box = here / "gateway_box";
    const Case cases[] = {
        {"no archive", [&] { fs::remove(box / "tollamere_pi.zip"); }, "program archive is missing"},
        {"archive not a zip", [&] { write_file(box / "tollamere_pi.zip", "not a zip"); }, "cannot be read"},
        {"archive without the program", [&] { make_zip(box / "tollamere_pi.zip", {{"web/a", "x"}}); }, "holds no program"},
        {"no settings.ini", [&] { fs::remove(data / "settings.ini"); }, "settings.ini is missing"},
        {"settings.ini unreadable as settings", [&] { write_file(data / "settings.ini", "loose line\n[app]\n"); }, "cannot be used on the gateway box"},
        {"no first-boot script", [&] { fs::remove(box / "firstrun.sh"); }, "first-boot script is missing"},
        {"blank cmdline.txt", [&] { write_file(card / "cmdline.txt", " \n\t\n"); }, "cmdline.txt is empty"},
        {"a file named tollamere", [&] { fs::remove_all(card / "tollamere"); write_file(card / "tollamere", "x"); }, "not a folder"},
    };
    // The good archive is kept in memory because several cases delete or overwrite it.
    const auto archive = read_file(box / "tollamere_pi.zip");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The spoiling comes before the snapshot, since some cases alter the card itself and that
        // change must not count against the write.
        c.spoil();
        const auto before = snapshot(card);
        const std::string msg = refusal([&] { tg::sd_write(form(), src); });
        EXPECT_NE(msg.find(c.message_part), std::string::npos) << msg;
        EXPECT_EQ(snapshot(card), before);
        // Put everything back for the next case.
        write_file(box / "tollamere_pi.zip", archive);
        write_file(box / "firstrun.sh", "#!/bin/bash\n");
        write_file(data / "settings.ini", SETTINGS);
        write_file(card / "cmdline.txt", CMDLINE + "\n");
        // Only the last case puts a plain file where the program folder belongs; in the other
        // cases this is a folder and stays.
        if (fs::is_regular_file(card / "tollamere")) fs::remove(card / "tollamere");
        // Shows that the restored sources are accepted again, so the next refusal comes from its
        // own fault. It also rebuilds the card for the next snapshot.
        EXPECT_EQ(refusal([&] { tg::sd_write(form(), src); }), "(accepted)");
    }
}

// The card's settings.ini carries no broker password in any form: the box reads no broker, and a
// card is easily copied. It is written from the keys the box reads, with the values the PC reads
// (references resolved); what else the PC's file holds stays on the PC.
TEST_F(SdCard, TheCardGetsNoMqttPassword) {
    const std::string secret = "NNSXS.REAL-BROKER-KEY";
    struct Case {
        const char* what;
        std::string pc;    // this PC's settings.ini
        std::string card;  // the card's
    };
    // The spacing before the equals sign is part of the expected text, because the card's file is
    // compared character by character.
    const std::string PIN = "admin_pin            = 1234\n";
    // In the first case the indented line continues the password above it, so leaving out the
    // key's first line alone would still carry the secret over. The [app] password and the unknown
    // keys are expected to stay behind as well.
    const Case cases[] = {
        {"the password in the clear, with a continuation line",
         "[mqtt]\nhost = broker.example\nuser = site@ttn\npassword : " + secret + "\n  " + secret +
             "-continued\ntopic = v3/#\n\n[app]\nweb_port = 8090\npassword = not the box's\n",
         "[mqtt]\nhost = broker.example\nuser = site@ttn\ntopic = v3/#\n\n[app]\n" + PIN +
             "web_port = 8090\n"},
        // The MQTT connection reads the password through a reference; neither key reaches the
        // card, and a reference in a key the box reads arrives resolved.
        {"the password through a reference in [mqtt]",
         "[mqtt]\nhost = %(site)s.example\npassword = %(store)s\nstore = " + secret +
             "\nsite = broker\n[app]\nweb_port = 8090\n",
         "[mqtt]\nhost = broker.example\n\n[app]\n" + PIN + "web_port = 8090\n"},
        {"the password in [DEFAULT]",
         "[DEFAULT]\npassword = " + secret + "\nport = 1884\n[mqtt]\nhost = h\n",
         "[mqtt]\nhost = h\nport = 1884\n\n[app]\n" + PIN},
        // A "%" the box reads back as one; limits and gas pairs as the reader takes them.
        {"percent signs, limits and gas setpoints",
         "[mqtt]\ntopic = v3/100%%/up\n[limits]\ntank* = 10, %(hi)s\nhi = 90\nnote = " + secret +
             "\n[gas]\nH2S = 5, 10\nkey = " + secret + ", x\n",
         "[mqtt]\ntopic = v3/100%%/up\n\n[limits]\ntank* = 10, 90\n\n[gas]\nH2S = 5, 10\n"
         "\n[app]\n" + PIN},
        // A [DEFAULT] value is found by name, but is no limit or gas line of its own.
        {"a [DEFAULT] note with a comma beside [limits] and [gas]",
         "[DEFAULT]\nstore = Building 4, cold store\nco = 1, 2\n[limits]\ntank* = 10, 90\n"
         "[gas]\nH2S = 5, 10\n",
         "[limits]\ntank* = 10, 90\n\n[gas]\nH2S = 5, 10\n\n[app]\n" + PIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(data / "settings.ini", c.pc);
        // The write must succeed before the card is read; otherwise the file of the previous case
        // would be compared.
        ASSERT_EQ(refusal([&] { tg::sd_write(form(), src); }), "(accepted)");
        const std::string card_ini = read_file(card / "tollamere" / "settings.ini");
        EXPECT_EQ(card_ini.find(secret), std::string::npos) << card_ini;
        EXPECT_EQ(card_ini, c.card);
        // The box reads the PC's values, the form's PIN and no password.
        const auto pc = tollamere::core::parse_settings(c.pc);
        const auto box = tollamere::core::parse_settings(card_ini);
        // Compares with a default-built Settings, so the box ends up with whatever applies when no
        // password is given.
        EXPECT_EQ(box.mqtt_pass, tollamere::core::Settings{}.mqtt_pass);
        EXPECT_EQ(box.admin_pin, "1234");
        EXPECT_EQ(box.mqtt_host, pc.mqtt_host);
        EXPECT_EQ(box.mqtt_port, pc.mqtt_port);
        EXPECT_EQ(box.mqtt_topic, pc.mqtt_topic);
        EXPECT_EQ(box.web_port, pc.web_port);
        EXPECT_EQ(box.limits.size(), pc.limits.size());
        // The gas is asked for in lower case although the file says H2S. Cases without a [gas]
        // section compare what both sides fall back on.
        EXPECT_EQ(box.setpoints_for("h2s")->json(), pc.setpoints_for("h2s")->json());
    }
}

// Covers the text-level step alone: where the PIN line is replaced, where it is inserted, and when
// an [app] section has to be added.
TEST(SdCardPieces, AdminPinInTheCopiedSettings) {
    const std::string L = "admin_pin            = 4321";
    struct Case {
        const char* what;
        std::string in, out;
    };
    // A line under another section is replaced where it stands, and [app] gets its own. Blank
    // lines directly after the header give way to the new line, and a last line without a line end
    // gets one.
    const Case cases[] = {
        {"two lines, both replaced", "[app]\nadmin_pin=1\nx = 1\nadmin_pin  = 2\n",
         "[app]\n" + L + "\nx = 1\n" + L + "\n"},
        // Replaced, and since the box reads the PIN from [app] only, the section is added too.
        {"a line but no [app]", "[DEFAULT]\nadmin_pin = 1\n", "[DEFAULT]\n" + L + "\n\n[app]\n" + L + "\n"},
        {"[app] with blank lines after it", "[mqtt]\nhost = h\n[app]  \n\n\nweb_port = 1\r\n",
         "[mqtt]\nhost = h\n[app]  \n" + L + "\nweb_port = 1\n"},
        {"neither: [app] appended", "[mqtt]\nhost = h", "[mqtt]\nhost = h\n\n[app]\n" + L + "\n"},
        {"empty file", "", "[app]\n" + L + "\n"},
        {"the line only under another section", "[mqtt]\nadmin_pin = 9\n[app]\nweb_port = 2\n",
         "[mqtt]\n" + L + "\n[app]\n" + L + "\nweb_port = 2\n"},
        {"an indented line is not the key", "[app]\n  admin_pin = 1\n", "[app]\n" + L + "\n  admin_pin = 1\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(tg::settings_with_pin(c.in, "4321"), c.out);
    }
}

TEST(SdCardPieces, KernelCommandLineAndSpiBlock) {
    const std::string P(tg::FIRSTRUN_PARAMS);
    struct Case {
        std::string in, out;
    };
    // The first line that is not blank is used, trimmed, and the rest is dropped. From an existing
    // systemd.run onwards the old text is cut, so "quiet x" goes too. Blank input gives an empty
    // text and not the bare parameters.
    const Case cmd[] = {
        {"a b rootwait\n", "a b rootwait" + P + "\n"},
        {"a b\nsecond line\n", "a b" + P + "\n"},
        {"\n\n  a b  \r\n", "a b" + P + "\n"},
        {"a b" + P + "\n", "a b" + P + "\n"},
        {"a systemd.run=/old.sh quiet x\n", "a" + P + "\n"},
        {" \n\t", ""},
    };
    for (const auto& c : cmd) EXPECT_EQ(tg::cmdline_with_firstrun(c.in), c.out) << c.in;

    // The two leading line ends close the last line of the old text and leave one blank line
    // before the block.
    const std::string block = "\n\n# Tollamere Gateway: RAK2287 radio on SPI\n[all]\ndtparam=spi=on\n";
    bool changed = false;
    // An active line counts even under [pi4], so nothing is added and the text comes back
    // unchanged, with its Windows line end.
    EXPECT_EQ(tg::config_with_spi("[pi4]\ndtparam=spi=on\n[all]\r\n", changed), "[pi4]\ndtparam=spi=on\n[all]\r\n");
    EXPECT_FALSE(changed);
    // A commented-out line does not count as switched on. Here the text is rewritten: carriage
    // returns go and the trailing blank lines shrink to one.
    EXPECT_EQ(tg::config_with_spi("#dtparam=spi=on\r\ndtparam=audio=on\r\n\r\n\r\n", changed),
              "#dtparam=spi=on\ndtparam=audio=on" + block);
    EXPECT_TRUE(changed);
}

TEST(SdCardPieces, ShellQuotingReadBackByBash) {
    const auto dir = scratch_dir();
    // The values cover an empty text, lone and paired single quotes, characters that bash would
    // otherwise expand, a line break and text beyond ASCII.
    for (std::string v : {"", "plain", "it's", "''", "$HOME `id` \\ \"x\"", "a'b'c", "new\nline", "Café ☕"}) {
        write_file(dir / "env", "X=" + tg::shell_quote(v) + "\n");
        // The first argument after the command text becomes $0, here the file to load. printf %s
        // adds no line end, so the output must equal the value exactly.
        EXPECT_EQ(run_capture("bash -c '. \"$0\"; printf %s \"$X\"' " + (dir / "env").string()), v);
    }
    // A single quote cannot stand inside single quotes: the text is closed, an escaped quote
    // follows, and the quotes open again.
    EXPECT_EQ(tg::shell_quote("it's"), "'it'\\''s'");
}

TEST(SdCardPieces, WpaKeyMatchesThePublishedVectors) {
    // IEEE 802.11i-2004, Annex H.4 (passphrase to PSK mapping).
    EXPECT_EQ(tg::wpa_psk("password", "IEEE"),
              "f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e");
    EXPECT_EQ(tg::wpa_psk("ThisIsAPassword", "ThisIsASSID"),
              "0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af");
    // Uses a network name of 32 bytes, the longest the form accepts.
    EXPECT_EQ(tg::wpa_psk(std::string(32, 'a'), std::string(32, 'Z')),
              "becb93866bb8c3832cb777c2f559807c8c59afcb6eae734885001300a981cc62");
    // 64 hex digits are already a key: they are only put in lower case, and the network name has
    // no effect.
    EXPECT_EQ(tg::wpa_psk(std::string(64, 'F'), "any"), std::string(64, 'f'));
}

TEST(SdCardPieces, PasswordHashIsSha512CryptWithAFreshSalt) {
    // Hashing the same password twice must give two texts, which shows that the salt is not fixed.
    const std::string a = tg::sha512_crypt("correct horse"), b = tg::sha512_crypt("correct horse");
    EXPECT_TRUE(a.starts_with("$6$"));
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find("correct"), std::string::npos);
}

}  // namespace
}  // namespace tmtest
