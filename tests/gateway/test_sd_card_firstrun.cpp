// The box's first-boot script, run by bash on a card the writer made, against a fake root folder
// (TM_ROOT) with the user tools replaced by stubs that record their arguments: the program
// installed, settings.ini moved into the data folder with mode 0600, tm.env and the card's copy
// deleted, host name, Wi-Fi from the WPA key, time zone, services, and the first-run parameters
// taken out of cmdline.txt. Also checked with bash -n and shellcheck.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>

#include <cstdlib>

#include "gateway/sd_card.h"
#include "test_util.h"

namespace tmtest {
namespace {

namespace fs = std::filesystem;
namespace tg = tollamere::gateway;
using Json = tollamere::core::Json;

const fs::path BOX_SRC = fs::path(TM_SOURCE_DIR) / "src" / "gateway" / "box";

// std::system gives back a wait status, not an exit code, so it is unpacked here. A command ended
// by a signal yields -1, which matches neither the 0 the tests want nor an ordinary exit code.
int run(const std::string& cmd) {
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The zeroed struct makes a missing file read as mode 0, so a permission check fails instead of
// comparing garbage. The mask drops the file type bits: a regular file's 0100600 becomes 0600,
// while setuid, setgid and sticky bits would still show.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

// libzip reads the data only in zip_close, after the caller's string may be gone, so it gets a
// heap copy. The last argument of zip_source_buffer hands over ownership: libzip releases the copy
// with free(), hence malloc and not new. The extra byte keeps the allocation non-empty for empty
// data.
void add(zip_t* z, const std::string& name, const std::string& data) {
    auto* copy = static_cast<char*>(malloc(data.size() + 1));
    memcpy(copy, data.data(), data.size());
    zip_file_add(z, name.c_str(), zip_source_buffer(z, copy, data.size(), 1), ZIP_FL_OVERWRITE);
}

// The stub logs the name it was called by, so the same text serves for every tool. Each call
// appends one line to STUB_LOG, which keeps the order of calls. The execute permission is needed
// for the script to start it.
void stub(const fs::path& file) {
    write_file(file, "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> \"$STUB_LOG\"\n");
    fs::permissions(file, fs::perms::owner_all);
}

class FirstRun : public ::testing::Test {
protected:
    void SetUp() override {
        dir = scratch_dir();
        const fs::path here = dir / "app", data = dir / "data";
        card = dir / "media" / "card";
        root = dir / "root";
        fs::create_directories(here / "gateway_box");
        fs::create_directories(data);
        fs::create_directories(card);
        fs::copy_file(BOX_SRC / "firstrun.sh", here / "gateway_box" / "firstrun.sh");
        int err = 0;
        zip_t* z = zip_open((here / "gateway_box" / "tollamere_pi.zip").c_str(),
                            ZIP_CREATE | ZIP_TRUNCATE, &err);
        add(z, "tollamere", "PROGRAM");
        add(z, "web/dashboard.html", "<html>");
        add(z, "gateway_box/firstrun.sh", read_file(BOX_SRC / "firstrun.sh"));
        add(z, "gateway_box/tollamere.service", read_file(BOX_SRC / "tollamere.service"));
        // The archive is written to disk only at this point, so it has to succeed before sd_write
        // needs the zip.
        ASSERT_EQ(zip_close(z), 0);
        write_file(data / "settings.ini", "[app]\nweb_port = 8080\n");
        write_file(card / "cmdline.txt", "console=tty1 root=PARTUUID=1-02 rootwait\n");
        write_file(card / "config.txt", "[all]\n");
        // A mount table in the form of /proc/mounts (device, mount point, type, options) presents
        // the scratch folder as a mounted FAT card. It and the media root have to be in the
        // source's scan settings before sd_write is called.
        write_file(dir / "mounts", "/dev/sdz1 " + card.string() + " vfat rw 0 0\n");
        tg::SdSources src{here, data, {}};
        src.scan.mounts = dir / "mounts";
        src.scan.media_roots = {(dir / "media").string() + "/"};
        tg::sd_write({{"path", card.string()},
                      {"host", "box-7"},
                      {"password", "a good password"},
                      {"pin", "2468"},
                      {"ssid", "IEEE"},
                      {"wifi_password", "password"}},
                     src);
        // The installed system as far as the script touches it.
        for (const char* d : {"etc/NetworkManager", "lib/systemd/system", "var/lib/systemd/rfkill"})
            fs::create_directories(root / d);
        // The system starts without a tollamere user and with just two of the groups the script
        // may ask for, sudo and spi. The expected usermod calls depend on this list.
        write_file(root / "etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
        write_file(root / "etc/group", "root:x:0:\nsudo:x:27:\nspi:x:999:\n");
        write_file(root / "etc/hosts", "127.0.0.1\tlocalhost\n127.0.1.1\traspberrypi\n");
        write_file(root / "lib/systemd/system/ssh.service", "[Unit]\n");
        // systemd keeps a radio's block state in this file: 1 is blocked, and the script has to
        // turn it to 0 or Wi-Fi would stay off.
        write_file(root / "var/lib/systemd/rfkill/platform-3f300000.mmcnr:wlan", "1\n");
        fs::create_directories(dir / "stubs");
        // These tools would change the accounts and owners of the machine running the tests, and
        // need root for it.
        for (const char* t : {"useradd", "usermod", "chown"}) stub(dir / "stubs" / t);
    }
    // Starting in / shows that the script does not rely on the current folder. The stubs come
    // first in PATH so that they hide the real tools. out.txt is replaced by each run, while
    // stub.log grows over runs in the same test. The paths are not quoted, so the scratch folder's
    // path must hold no spaces.
    int run_script() {
        return run("cd / && env PATH=" + (dir / "stubs").string() + ":$PATH TM_ROOT=" +
                   root.string() + " STUB_LOG=" + (dir / "stub.log").string() + " bash " +
                   (card / "firstrun.sh").string() + " > " + (dir / "out.txt").string() + " 2>&1");
    }

    fs::path dir, card, root;
};

TEST_F(FirstRun, SetsUpTheBoxAndCleansTheCard) {
    // Read before the run, because the script deletes tm.env. The 9 is the length of TM_PASS='
    // with its opening quote, so the text taken runs from there to the closing quote.
    const std::string hash = [&] {
        const std::string env = read_file(card / "tm.env");
        const auto at = env.find("TM_PASS='") + 9;
        return env.substr(at, env.find('\'', at) - at);
    }();
    // Also kept beforehand: the script moves this file off the card, and its content must arrive
    // unchanged.
    const std::string settings = read_file(card / "tollamere" / "settings.ini");
    ASSERT_EQ(run_script(), 0) << read_file(dir / "out.txt");

    EXPECT_EQ(read_file(root / "opt/tollamere/tollamere"), "PROGRAM");
    EXPECT_EQ(mode_of(root / "opt/tollamere/tollamere"), 0755u);
    EXPECT_EQ(read_file(root / "opt/tollamere/web/dashboard.html"), "<html>");
    EXPECT_FALSE(fs::exists(root / "opt/tollamere/settings.ini"));
    const fs::path data = root / "var/lib/tollamere";
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(read_file(data / "settings.ini"), settings);
    EXPECT_EQ(mode_of(data / "settings.ini"), 0600u);
    EXPECT_TRUE(read_file(data / "gateway.json").find("\"lorawan\"") != std::string::npos);
    EXPECT_EQ(mode_of(data / "gateway.json"), 0600u);
    EXPECT_TRUE(fs::exists(data / "modbus.json"));

    EXPECT_EQ(read_file(root / "etc/hostname"), "box-7\n");
    EXPECT_EQ(read_file(root / "etc/hosts"), "127.0.0.1\tlocalhost\n127.0.1.1\tbox-7\n");
    const fs::path wifi = root / "etc/NetworkManager/system-connections/tollamere-wifi.nmconnection";
    const std::string conn = read_file(wifi);
    EXPECT_NE(conn.find("\nssid=73;69;69;69;\n"), std::string::npos) << conn;
    // The well-known WPA test pair: passphrase "password" with SSID "IEEE" gives this 256-bit key.
    // The file thus holds the derived key and not the passphrase.
    EXPECT_NE(conn.find("\npsk=f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e\n"),
              std::string::npos);
    EXPECT_EQ(mode_of(wifi), 0600u);
    EXPECT_EQ(read_file(root / "var/lib/systemd/rfkill/platform-3f300000.mmcnr:wlan"), "0\n");
    // Link targets are paths as the booted box sees them, without the TM_ROOT prefix, so they are
    // read as links and not followed.
    EXPECT_EQ(fs::read_symlink(root / "etc/localtime"), "/usr/share/zoneinfo/America/New_York");
    EXPECT_EQ(read_file(root / "etc/timezone"), "America/New_York\n");
    EXPECT_EQ(read_file(root / "etc/systemd/system/tollamere.service"),
              read_file(BOX_SRC / "tollamere.service"));
    EXPECT_EQ(fs::read_symlink(root / "etc/systemd/system/multi-user.target.wants/tollamere.service"),
              "/etc/systemd/system/tollamere.service");
    EXPECT_TRUE(fs::is_symlink(root / "etc/systemd/system/multi-user.target.wants/ssh.service"));

    // The user made with the hash, in the groups this system has, owning the data folder.
    EXPECT_EQ(read_file(dir / "stub.log"),
              "useradd -m -s /bin/bash -p " + hash + " tollamere\n" +
                  "usermod -a -G sudo tollamere\nusermod -a -G spi tollamere\n" +
                  "chown -R tollamere: " + data.string() + "\n");

    // The line from SetUp comes back with the regulatory domain added, and nothing of the
    // first-run parameters remains to start the script again.
    EXPECT_EQ(read_file(card / "cmdline.txt"),
              "console=tty1 root=PARTUUID=1-02 rootwait cfg80211.ieee80211_regdom=US\n");
    EXPECT_FALSE(fs::exists(card / "tm.env"));
    EXPECT_FALSE(fs::exists(card / "tollamere"));
    EXPECT_FALSE(fs::exists(card / "firstrun.sh"));
    EXPECT_NE(read_file(card / "firstrun.log").find("done"), std::string::npos);
    // The log stays on the card, whose file system has no owners or modes, so the password hash
    // must not appear in it.
    EXPECT_EQ(read_file(card / "firstrun.log").find(hash), std::string::npos);
}

TEST_F(FirstRun, KeepsAnEarlierConfigurationAndUsesThePiUserTool) {
    const fs::path data = root / "var/lib/tollamere";
    fs::create_directories(data);
    write_file(data / "gateway.json", "{\"sensors\": [\"mine\"]}");
    fs::create_directories(root / "usr/lib/userconf-pi");
    stub(root / "usr/lib/userconf-pi/userconf");
    // Without this folder the script takes its other Wi-Fi branch, which the checks below expect.
    fs::remove_all(root / "etc/NetworkManager");  // an older system: wpa_supplicant
    ASSERT_EQ(run_script(), 0) << read_file(dir / "out.txt");
    EXPECT_EQ(read_file(data / "gateway.json"), "{\"sensors\": [\"mine\"]}");
    // $6$ marks a SHA-512-crypt hash. Just the start is compared, and it also proves that userconf
    // was the first tool called, ahead of any useradd.
    EXPECT_TRUE(read_file(dir / "stub.log").starts_with("userconf tollamere $6$"));
    const std::string conf = read_file(root / "etc/wpa_supplicant/wpa_supplicant.conf");
    EXPECT_NE(conf.find("\tssid=49454545\n"), std::string::npos) << conf;
    EXPECT_NE(conf.find("country=US\n"), std::string::npos);
    EXPECT_EQ(mode_of(root / "etc/wpa_supplicant/wpa_supplicant.conf"), 0600u);
}

TEST_F(FirstRun, AFailureLeavesTheReasonAndTriesAgainAtTheNextBoot) {
    struct Case {
        const char* what;
        std::function<void()> spoil;
        const char* reason;
    };
    // Each spoil function runs later, inside the loop, on an intact card. The last two files are
    // incomplete on purpose: the expected reason shows which check stops the script, so the host
    // name without a TM_PASS line must be refused for its slash.
    const Case cases[] = {
        {"no tm.env", [&] { fs::remove(card / "tm.env"); }, "tm.env is missing"},
        {"a password in the clear",
         [&] { write_file(card / "tm.env", "TM_HOST='b'\nTM_PASS='secret12'\n"); },
         "not a SHA-512-crypt hash"},
        {"a host name with a slash", [&] { write_file(card / "tm.env", "TM_HOST='a/b'\n"); },
         "is not letters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Saved before the damage and written back at the end of the round, so that one case
        // cannot cause the next one's failure.
        const std::string env = read_file(card / "tm.env");
        c.spoil();
        const std::string cmdline = read_file(card / "cmdline.txt");
        EXPECT_NE(run_script(), 0);
        EXPECT_NE(read_file(card / "firstrun.log").find(c.reason), std::string::npos)
            << read_file(card / "firstrun.log");
        EXPECT_EQ(read_file(card / "firstrun.log").find("secret12"), std::string::npos);
        // An unchanged line still carries the first-run parameters. Together with the script and
        // settings left on the card, this is what lets the next boot try again.
        EXPECT_EQ(read_file(card / "cmdline.txt"), cmdline);
        EXPECT_TRUE(fs::exists(card / "firstrun.sh"));
        EXPECT_TRUE(fs::exists(card / "tollamere" / "settings.ini"));
        // The script must refuse bad input before it installs anything.
        EXPECT_FALSE(fs::exists(root / "opt/tollamere"));
        write_file(card / "tm.env", env);
    }
}

TEST(FirstRunScript, PassesBashAndShellcheck) {
    const std::string script = (BOX_SRC / "firstrun.sh").string();
    // bash -n parses the script without running it, so no fake root is needed here.
    EXPECT_EQ(run("bash -n " + script), 0);
    // A missing shellcheck fails the test where CI is set and skips it elsewhere. FAIL returns
    // from the test, so the skip is not reached after it.
    if (run("command -v shellcheck > /dev/null") != 0) {
        if (std::getenv("CI")) FAIL() << "shellcheck is missing (scripts/deps.sh installs it)";
        GTEST_SKIP() << "shellcheck is not installed";
    }
    EXPECT_EQ(run("shellcheck -s bash " + script), 0);
}

}  // namespace
}  // namespace tmtest
