// The dashboard's own files under "/ui/" over a real socket: plain names inside web/ui (and the
// two uPlot files from web/node_modules) are served with their types; anything that could
// step outside those folders, hidden files and types we do not serve get 404.
#include <gtest/gtest.h>

#include <thread>

#include "core/app_context.h"
#include "raw_http.h"
#include "served_web.h"
#include "test_util.h"
#include "web/page_routes.h"
#include "web/web.h"

namespace tw = tollamere::web;
namespace fs = std::filesystem;

namespace {

// Makes the missing parent folders first, so a test can name a deeply nested file in one call.
void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    tmtest::write_file(p, text);
}

// Each test gets its own small tree in a scratch folder, where files to be served lie beside files
// that must be refused, and a real server on top of it.
class PageRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmtest::scratch_dir();
        ctx_.here = dir_;
        const fs::path web = dir_ / "web";
        // This file and secret.js below are bait outside web/ui. Their texts, "admin_pin" and
        // "outside ui", are what the refusal test looks for in replies, so change both places
        // together.
        put(dir_ / "settings.ini", "[app]\nadmin_pin = 1234\n");
        put(web / "dashboard.html", "<p>page</p>");
        put(web / "secret.js", "outside ui");
        put(web / "ui" / "js" / "app.js", "export {};");
        put(web / "ui" / "js" / "views" / "a-b_c.v2.js", "view");
        put(web / "ui" / "css" / "dashboard.css", "body{}");
        put(web / "ui" / "img" / "x.png", "PNG");
        put(web / "ui" / ".hidden.js", "hidden");
        put(web / "ui" / "notes.txt", "text");
        // A folder with a served extension: a check of the name alone would let it through.
        fs::create_directories(web / "ui" / "folder.js");
        put(web / "node_modules" / "uplot" / "dist" / "uPlot.esm.js", "uplot");
        put(web / "node_modules" / "uplot" / "dist" / "uPlot.min.css", ".u{}");
        web_ = std::make_unique<tmtest::ServedWeb>(ctx_);
        tw::add_page_routes(*web_, ctx_);
        // An empty string means the server started; a failure here keeps the test body from
        // running.
        ASSERT_EQ(web_->start(), "");
    }
    tmtest::RawReply get(const std::string& path) {
        return tmtest::raw_request(web_->port(), "GET", path, {{"Host", "localhost"}});
    }

    fs::path dir_;
    tollamere::core::AppContext ctx_;
    // Declared after ctx_ so that it is destroyed first, while the context it was built with still
    // exists.
    std::unique_ptr<tmtest::ServedWeb> web_;  // stopped and joined with the fixture
};

}  // namespace

TEST_F(PageRoutesTest, ServesPlainNamesWithTheirTypes) {
    struct Case {
        const char* path;
        const char* body;
        const char* type;
    };
    const Case cases[] = {
        {"/ui/js/app.js", "export {};", "text/javascript; charset=utf-8"},
        {"/ui/js/app.js?v=3.10.4", "export {};", "text/javascript; charset=utf-8"},
        {"/ui/js/views/a-b_c.v2.js", "view", "text/javascript; charset=utf-8"},
        {"/ui/css/dashboard.css", "body{}", "text/css; charset=utf-8"},
        {"/ui/img/x.png", "PNG", "image/png"},
        {"/ui/vendor/uPlot.esm.js", "uplot", "text/javascript; charset=utf-8"},
        {"/ui/vendor/uPlot.min.css", ".u{}", "text/css; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto r = get(c.path);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.body);
        EXPECT_NE(r.head.find(std::string("Content-Type: ") + c.type), std::string::npos) << r.head;
    }
    // An edited file is served at once.
    put(dir_ / "web" / "ui" / "js" / "app.js", "export const v = 2;");
    // The loop above already fetched this path, so a body kept from then would still read "export
    // {};" and fail here.
    EXPECT_EQ(get("/ui/js/app.js").body, "export const v = 2;");
}

TEST_F(PageRoutesTest, NothingOutsideTheFoldersAndNoHiddenOrUnservedFiles) {
    // Several of these point at files that exist: from web/ui/js, two steps up reach
    // web/secret.js. Their 404 must therefore come from the path rules, not from a missing file.
    // The %2e and %2f forms become the same climb once decoded, and %00 could cut the name short
    // to app.js.
    for (const char* path :
         {"/ui/../secret.js", "/ui/js/../../secret.js", "/ui/%2e%2e/secret.js", "/ui/..%2fsecret.js",
          "/ui//js/app.js", "/ui/js//app.js", "/ui/.hidden.js", "/ui/js/./app.js",
          "/ui/..\\secret.js", "/ui/notes.txt", "/ui/", "/ui/folder.js", "/ui/missing.js",
          "/ui/vendor/uPlot.iife.js", "/ui/../../settings.ini", "/ui/js/app.js%00.png"}) {
        SCOPED_TRACE(path);
        const auto r = get(path);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body.find("outside ui"), std::string::npos);
        EXPECT_EQ(r.body.find("admin_pin"), std::string::npos);
    }
}

// Nothing here creates /srv/web, so the mapping is checked on the text of the path alone.
TEST(PageFile, MapsOnlyPlainSegments) {
    const fs::path w = "/srv/web";
    EXPECT_EQ(tw::page_file(w, "/ui/js/app.js"), w / "ui" / "js" / "app.js");
    EXPECT_EQ(tw::page_file(w, "/ui/vendor/uPlot.esm.js"),
              w / "node_modules" / "uplot" / "dist" / "uPlot.esm.js");
    // The first would still end inside ui, as ui/b.js, yet any ".." is refused.
    for (const char* bad : {"/ui/a/../b.js", "/ui/.a.js", "/uix/a.js", "/ui/a b.js", "/ui/a.js/"})
        EXPECT_EQ(tw::page_file(w, bad), std::nullopt) << bad;
}
