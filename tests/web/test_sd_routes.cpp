// The SD-card routes over real HTTP on loopback: the drive list only for this PC, and the card
// write only from this PC with "X-TM: 1" (not from another PC even with the admin PIN); a
// refused request leaves the card byte for byte as it was.
#include <gtest/gtest.h>
#include <zip.h>

#include <map>
#include <thread>

#include "core/app_context.h"
#include "raw_http.h"
#include "test_util.h"
#include "web/sd_routes.h"
#include "web/web.h"

namespace tmtest {
namespace {

namespace fs = std::filesystem;
namespace tw = tollamere::web;
using Json = tollamere::core::Json;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Maps each path below root to its content, with "<dir>" standing in for a folder, so comparing
// two snapshots shows a file or folder that was added, removed or altered. Timestamps and
// permissions are not compared.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out[e.path().string()] = e.is_directory() ? "<dir>" : read_file(e.path());
    return out;
}

// Each test gets its own scratch folder with a made-up card, a program archive and a mount table,
// and a server running on its own thread.
class SdRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        dir = scratch_dir();
        card = dir / "media" / "u" / "bootfs";
        fs::create_directories(card);
        fs::create_directories(dir / "gateway_box");
        // These two files mark a folder as a Raspberry Pi card; a path without them is refused by
        // the write.
        write_file(card / "cmdline.txt", "console=tty1 rootwait\n");
        write_file(card / "config.txt", "[all]\n");
        write_file(dir / "gateway_box" / "firstrun.sh", "#!/bin/bash\n");
        write_file(dir / "settings.ini", "[app]\nweb_port = 8123\n");
        int err = 0;
        zip_t* z = zip_open((dir / "gateway_box" / "tollamere_pi.zip").c_str(),
                            ZIP_CREATE | ZIP_TRUNCATE, &err);
        ASSERT_NE(z, nullptr);
        // libzip does not copy this buffer and reads it only in zip_close, so it has to live until
        // then. The length 7 leaves out the terminating zero, and the last argument 0 keeps libzip
        // from freeing it.
        static const char program[] = "PROGRAM";
        zip_file_add(z, "tollamere", zip_source_buffer(z, program, 7, 0), 0);
        ASSERT_EQ(zip_close(z), 0);
        // One line in the form of /proc/mounts: device, mount point, type, options and two
        // numbers. The scan reads this file, so the drives of the test machine play no part.
        write_file(dir / "mounts", "/dev/sdz1 " + card.string() + " vfat rw 0 0\n");

        ctx.here = dir;
        ctx.data = dir;
        ctx.settings.admin_pin = "4711";
        ctx.settings.web_port = 8123;
        web = std::make_unique<tw::Web>(ctx);
        tollamere::gateway::DriveScan scan;
        scan.mounts = dir / "mounts";
        scan.media_roots = {(dir / "media").string() + "/"};
        tw::add_sd_routes(*web, ctx, scan);
        // Port 0 lets the system pick a free port, which the requests take from web->port(). The
        // 8123 in the settings therefore shows up only in reply texts.
        ASSERT_EQ(web->bind(0, "127.0.0.1"), "");
        server = std::thread([this] { web->serve(); });
    }
    // stop() has to come before join(), which waits for serve() to return. A thread still joinable
    // when destroyed would end the whole test program.
    void TearDown() override {
        web->stop();
        server.join();
    }
    RawReply post(const std::string& body, Headers h, const char* from = "127.0.0.1") {
        h.emplace_back("Content-Type", "application/json");
        return raw_request(web->port(), "POST", "/api/sd/write", h, body, from);
    }
    std::string form() const {
        return Json{{"path", card.string()}, {"host", "box-1"}, {"password", "12345678"},
                    {"pin", "1234"}}
            .dump();
    }

    // Members are destroyed in reverse order, so the context outlives the Web built from it.
    fs::path dir, card;
    tollamere::core::AppContext ctx;
    std::unique_ptr<tw::Web> web;
    std::thread server;
};

TEST_F(SdRoutes, DrivesListedOnlyForThisPc) {
    struct Case {
        const char* from;
        Headers h;
        bool local;
    };
    const Case cases[] = {{"127.0.0.1", {}, true},
                          {"127.0.0.2", {}, false},
                          {"127.0.0.2", {{"X-Admin-Pin", "4711"}}, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        const auto r = raw_request(web->port(), "GET", "/api/sd/drives", c.h, {}, c.from);
        ASSERT_EQ(r.status, 200);
        const Json j = Json::parse(r.body);
        EXPECT_EQ(j["local"], c.local);
        if (c.local) {
            ASSERT_EQ(j["drives"].size(), 1u);
            EXPECT_EQ(j["drives"][0]["path"], card.string());
            EXPECT_EQ(j["drives"][0]["prepared"], false);
            // Only the type is checked, as the free space depends on the disk the test runs on.
            EXPECT_TRUE(j["drives"][0]["free_mb"].is_number_integer());
        } else {
            EXPECT_EQ(j["drives"], Json::array());
        }
        // The key must be present and null; contains() comes first because reading an absent key
        // of a const Json is undefined.
        EXPECT_TRUE(j.contains("missing") && j["missing"].is_null());
    }
}

// Without the box's program archive the list says so to this PC, in the words of the write's
// refusal, before anyone fills in the form.
TEST_F(SdRoutes, DrivesTellThisPcThatTheBoxProgramIsMissing) {
    // The server is already running here, so the route has to notice the loss when it is asked,
    // not at start-up.
    fs::remove(dir / "gateway_box" / "tollamere_pi.zip");
    const std::string why = "The gateway box's program archive is missing (" +
                            (dir / "gateway_box" / "tollamere_pi.zip").string() +
                            "). It is built for the box's processor by the build target "
                            "tollamere_pi; this PC's own program cannot run there.";
    Json j = Json::parse(raw_request(web->port(), "GET", "/api/sd/drives", {}, {}).body);
    EXPECT_EQ(j.value("missing", Json()), why);
    // The missing archive does not hide the card from the list.
    EXPECT_EQ(j["drives"].size(), 1u);
    j = Json::parse(raw_request(web->port(), "GET", "/api/sd/drives", {}, {}, "127.0.0.2").body);
    EXPECT_TRUE(j.contains("missing") && j["missing"].is_null());
    const auto before = snapshot(card);
    const auto r = post(form(), {{"X-TM", "1"}});
    EXPECT_EQ(Json::parse(r.body), (Json{{"ok", false}, {"error", why}}));
    EXPECT_EQ(snapshot(card), before);
}

TEST_F(SdRoutes, WriteOnlyFromThisPcWithTheHeader) {
    const std::string refusal =
        "{\"ok\": false, \"error\": \"Prepare the SD card on the PC it is plugged into "
        "(http://localhost:8123).\"}";
    struct Case {
        const char* what;
        const char* from;
        Headers h;
        std::string body;
        std::string reply;
    };
    // The first three cases send a good form and fail on the sender or the header. The last two
    // pass that check and fail on the body: dir itself holds no cmdline.txt, as the card lies
    // deeper, in media/u/bootfs.
    const Case cases[] = {
        {"this PC without X-TM", "127.0.0.1", {}, form(), refusal},
        {"this PC with X-TM 0", "127.0.0.1", {{"X-TM", "0"}}, form(), refusal},
        {"another PC with the PIN", "127.0.0.2", {{"X-TM", "1"}, {"X-Admin-Pin", "4711"}}, form(),
         refusal},
        {"a body that is no object", "127.0.0.1", {{"X-TM", "1"}}, "[1]",
         "{\"ok\": false, \"error\": \"The request body must be a JSON object.\"}"},
        {"a drive that is no card", "127.0.0.1", {{"X-TM", "1"}},
         Json{{"path", dir.string()}, {"password", "12345678"}, {"pin", "1234"}}.dump(),
         "{\"ok\": false, \"error\": \"That drive is not a Raspberry Pi SD card (no cmdline.txt / "
         "config.txt). Write Raspberry Pi OS Lite to it with Raspberry Pi Imager first.\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = snapshot(card);
        const auto r = post(c.body, c.h, c.from);
        // A refusal still answers 200; only "ok" in the body tells it from a success.
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.reply);
        EXPECT_EQ(snapshot(card), before);
    }
    // The same form as in the first case, now with the header, is accepted. It comes last because
    // it changes the card.
    const auto r = post(form(), {{"X-TM", "1"}});
    EXPECT_EQ(r.body, "{\"ok\": true, \"host\": \"box-1\", \"url\": \"http://box-1.local:8123\"}");
    EXPECT_EQ(read_file(card / "tollamere" / "tollamere"), "PROGRAM");
    EXPECT_TRUE(fs::exists(card / "tm.env"));
    const auto drives = Json::parse(raw_request(web->port(), "GET", "/api/sd/drives").body);
    EXPECT_EQ(drives["drives"][0]["prepared"], true);
}

}  // namespace
}  // namespace tmtest
