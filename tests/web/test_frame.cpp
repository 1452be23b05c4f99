// The web frame over real sockets on loopback: rights, forged requests, body limits, the
// route table and the application routes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "core/app_context.h"
#include "raw_http.h"
#include "served_web.h"
#include "test_util.h"
#include "web/app_routes.h"
#include "web/web.h"

namespace tw = tollamere::web;
namespace core = tollamere::core;
using tmtest::raw_request;
using Headers = std::vector<std::pair<std::string, std::string>>;

namespace {

// Each test gets its own server on its own folder. The routes are registered before start(), and
// their handlers either echo what the frame passed on or record the call in a member that the test
// looks at after the reply.
class FrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = tmtest::scratch_dir();
        // The program folder and the data folder are the same here, so the web pages, settings.ini
        // and the stored preferences all sit under dir_. The web folder starts out empty.
        ctx_.here = dir_;
        std::filesystem::create_directories(dir_ / "web");
        ctx_.data = dir_;
        ctx_.settings.admin_pin = "Secret";
        tmtest::write_file(dir_ / "settings.ini", "[app]\nopen_in = window\n");
        web_ = std::make_unique<tmtest::ServedWeb>(ctx_, clock_);
        // Routes that echo what the frame gave them.
        auto echo = [](const tw::Request& r) {
            core::Json j = core::Json::object();
            j["ok"] = true;
            j["body"] = r.body;
            j["edit"] = r.edit();
            return tw::Reply::json(j);
        };
        // Both routes have the same handler and the same right, so a difference between them in
        // the body tests comes from the path alone.
        web_->add_post("/api/meta", tw::Match::exact, tw::Access::edit, "View only.", echo);
        web_->add_post("/api/plans", tw::Match::exact, tw::Access::edit, "View only.", echo);
        web_->add_post("/api/alerts/ack", tw::Match::exact, tw::Access::view, "", echo);
        web_->add_get("/api/gw/box", tw::Match::exact, tw::Access::edit, [](const tw::Request&) {
            return tw::Reply::json({{"box", 1}});
        });
        web_->add_get("/api/series", tw::Match::exact, tw::Access::view, [](const tw::Request& r) {
            core::Json n = r.params("n");
            return tw::Reply::json(n);
        });
        tw::add_app_routes(*web_, ctx_,
                           {[this](const std::string& url, const std::string& view) {
                                opened_.push_back(view + " " + url);
                            },
                            [this] { exit_called_.set_value(); }});
        // The port is known only once the server has bound it. It is written back into the
        // settings because the dashboard address handed to the open callback is built with it.
        const auto bound = [this](int port) {
            port_ = port;
            ctx_.settings.web_port = port_;
        };
        // start() returns an error text, and an empty one means success. A failed ASSERT in SetUp
        // also keeps the test body from running against no server.
        ASSERT_EQ(web_->start(bound), "");
    }
    tmtest::RawReply post(const std::string& path, const std::string& body, Headers h = {},
                          const char* from = "127.0.0.1") {
        return raw_request(port_, "POST", path, std::move(h), body, from);
    }
    tmtest::RawReply get(const std::string& path, Headers h = {}, const char* from = "127.0.0.1") {
        return raw_request(port_, "GET", path, std::move(h), {}, from);
    }

    std::filesystem::path dir_;
    // The server is built on the context and the clock, so both are declared before web_: members
    // are destroyed in reverse order, and the server goes first.
    core::AppContext ctx_;
    core::FakeClock clock_;
    std::unique_ptr<tmtest::ServedWeb> web_;  // stopped and joined with the fixture
    int port_ = 0;
    std::vector<std::string> opened_;
    std::promise<void> exit_called_;
};

core::Json js(const std::string& s) {
    return core::parse_json(s);
}

// Only the start of the sentence is compared, because what follows it may differ with the cause.
constexpr const char* BODY_ERROR = "The request body could not be read";

}  // namespace

TEST_F(FrameTest, UnknownPostPathIs404WithoutBody) {
    for (const char* from : {"127.0.0.1", "127.0.0.2"}) {
        auto r = post("/api/nothing", "{}", {}, from);
        EXPECT_EQ(r.status, 404);
        EXPECT_EQ(r.body, "");
        EXPECT_FALSE(r.has_header("Content-Type"));
    }
    EXPECT_EQ(post("/api/meta/", "{}").status, 404);  // exact paths: no trailing slash
    EXPECT_EQ(post("/API/meta", "{}").status, 404);
}

TEST_F(FrameTest, BodiesAndTheirLimits) {
    // No Content-Length and Content-Length -1: the route runs with {} and nothing is awaited.
    auto none = raw_request(port_, "POST", "/api/meta", {}, {}, "127.0.0.1", false);
    EXPECT_EQ(js(none.body)["body"], js("{}"));
    auto minus = post("/api/meta", "", {{"Content-Length", "-1"}});
    EXPECT_EQ(js(minus.body)["body"], js("{}"));

    auto abc = post("/api/meta", "", {{"Content-Length", "abc"}});
    EXPECT_EQ(js(abc.body)["ok"], false);
    EXPECT_TRUE(js(abc.body)["error"].get<std::string>().starts_with(BODY_ERROR));

    // JSON that breaks off is an ordinary refusal, status 200 with "ok" false, and not an HTTP
    // error.
    auto broken = post("/api/meta", "{\"a\": ");
    EXPECT_EQ(broken.status, 200);
    EXPECT_EQ(js(broken.body)["ok"], false);

    // A 300,000-byte object is too big for /api/meta and fine for /api/plans.
    const std::string big = "{\"x\": \"" + std::string(300'000 - 9, 'a') + "\"}";
    ASSERT_EQ(big.size(), 300'000u);
    auto meta = post("/api/meta", big);
    EXPECT_EQ(js(meta.body)["ok"], false);
    EXPECT_TRUE(js(meta.body)["error"].get<std::string>().starts_with(BODY_ERROR));
    auto plans = post("/api/plans", big);
    EXPECT_EQ(js(plans.body)["ok"], true);
    EXPECT_EQ(js(plans.body)["body"]["x"].get<std::string>().size(), 300'000u - 9);

    // Over the plans limit: refused from the header alone, nothing read.
    auto huge = post("/api/plans", "", {{"Content-Length", "4000001"}});
    EXPECT_EQ(js(huge.body)["ok"], false);
    EXPECT_TRUE(js(huge.body)["error"].get<std::string>().starts_with(BODY_ERROR));
}

TEST_F(FrameTest, AChunkedBodyIsRefusedAndChangesNothing) {
    const std::string before = tmtest::read_file(dir_ / "settings.ini");
    const std::string chunk = "{\"view\":\"browser\"}";
    char size[8];
    // Chunk sizes are written in hexadecimal: the 18 characters of the body become "12". After it
    // come the data and a chunk of size 0, which ends the body.
    std::snprintf(size, sizeof size, "%zx", chunk.size());
    // X-TM is sent and the caller is this PC, so the request has all that /api/view otherwise asks
    // for. The chunked body is then the only reason left for a refusal.
    auto r = raw_request(port_, "POST", "/api/view",
                         {{"X-TM", "1"}, {"Transfer-Encoding", "chunked"}},
                         std::string(size) + "\r\n" + chunk + "\r\n0\r\n\r\n", "127.0.0.1", false);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(js(r.body)["error"].get<std::string>().starts_with(BODY_ERROR)) << r.body;
    EXPECT_EQ(ctx_.view(), "window");
    EXPECT_EQ(tmtest::read_file(dir_ / "settings.ini"), before);
    // Chunks and a Content-Length together are refused the same way.
    auto both = raw_request(port_, "POST", "/api/view",
                            {{"X-TM", "1"}, {"Transfer-Encoding", "chunked"},
                             {"Content-Length", std::to_string(chunk.size())}},
                            chunk);
    EXPECT_TRUE(js(both.body)["error"].get<std::string>().starts_with(BODY_ERROR)) << both.body;
    EXPECT_EQ(ctx_.view(), "window");
}

TEST_F(FrameTest, EditRightFromAnotherPc) {
    const char* other = "127.0.0.2";
    EXPECT_EQ(js(post("/api/meta", "{}", {}, other).body)["error"], "View only.");
    EXPECT_EQ(js(post("/api/meta", "{}", {{"X-Admin-Pin", "Secret"}}, other).body)["edit"], true);
    // The header's name is matched without regard to case, but the PIN itself is not: "secret" is
    // wrong. It is the first failure counted, so the request without a PIN two lines above did not
    // count as one.
    EXPECT_EQ(js(post("/api/meta", "{}", {{"x-admin-pin", "secret"}}, other).body)["ok"], false);
    EXPECT_EQ(web_->pins().fails(other), 1u);
    // A wrong PIN counts on any POST, an unknown path included; view routes stay open.
    EXPECT_EQ(post("/api/unknown", "{}", {{"X-Admin-Pin", "nope"}}, other).status, 404);
    EXPECT_EQ(js(post("/api/alerts/ack", "{}", {}, other).body)["ok"], true);
    EXPECT_EQ(web_->pins().fails(other), 2u);
    // GET routes that need the edit right answer 403 without a body.
    auto box = get("/api/gw/box", {}, other);
    EXPECT_EQ(box.status, 403);
    EXPECT_EQ(box.body, "");
    EXPECT_EQ(get("/api/gw/box", {{"X-Admin-Pin", "Secret"}}, other).status, 200);
    auto local = get("/api/gw/box");
    EXPECT_EQ(local.status, 200);
    EXPECT_NE(local.head.find("Cache-Control: no-store"), std::string::npos);
    EXPECT_NE(local.head.find("Content-Type: application/json"), std::string::npos);
}

TEST_F(FrameTest, ForgedRequestsAreRefused) {
    const std::string host = "127.0.0.1:" + std::to_string(port_);
    // DNS rebinding: the page's own name in Host.
    EXPECT_EQ(get("/api/gw/box", {{"Host", "evil.example:" + std::to_string(port_)}}).status, 403);
    auto rebound = post("/api/meta", "{}", {{"Host", "evil.example"}});
    EXPECT_EQ(js(rebound.body)["error"], tw::FORGED_REFUSAL);
    // A page elsewhere posting to this PC.
    auto forged = post("/api/exit", "{}", {{"Origin", "http://evil.example"}, {"X-TM", "1"}});
    EXPECT_EQ(js(forged.body)["error"], tw::FORGED_REFUSAL);
    // The dashboard itself, and tools that send no Origin.
    EXPECT_EQ(js(post("/api/meta", "{}", {{"Origin", "http://" + host}}).body)["ok"], true);
    EXPECT_EQ(js(post("/api/meta", "{}").body)["ok"], true);
}

TEST_F(FrameTest, QueryParametersReachTheRoute) {
    // The values keep their order, the empty one is dropped and %20 is decoded to a space.
    EXPECT_EQ(js(get("/api/series?n=A&n=&n=B%20C").body), js(R"(["A", "B C"])"));
}

TEST_F(FrameTest, DashboardPageAndFiles) {
    // No page has been written yet, so the reply must name the file that is needed.
    auto missing = get("/");
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("dashboard.html"), std::string::npos);

    tmtest::write_file(dir_ / "web" / "dashboard.html", "<p>{{VERSION}} and {{VERSION}}</p>");
    // All four paths give the page, the one with a trailing slash and the old picture name
    // included. The placeholder stands twice in the file because every occurrence has to be
    // replaced.
    for (const char* path : {"/", "/index.html", "/api/summary/", "/splash6_nologo.png"}) {
        auto page = get(path);
        EXPECT_EQ(page.status, 200) << path;
        EXPECT_EQ(page.body, "<p>3.10.4 and 3.10.4</p>") << path;
    }
    // The length is given because the data holds a zero byte, at which a plain C string would end.
    // The same six bytes must come back, and the query after the name must not matter.
    tmtest::write_file(dir_ / "web" / "icon-192.png", std::string("\x89PNG\0\1", 6));
    auto icon = get("/icon-192.png?v=2");
    EXPECT_EQ(icon.body, std::string("\x89PNG\0\1", 6));
    EXPECT_NE(icon.head.find("Cache-Control: max-age=86400"), std::string::npos);
    EXPECT_EQ(get("/icon-maskable.png").status, 404);
    // No manifest file was written to the folder, so this reply is made by the program itself.
    auto manifest = get("/manifest.webmanifest");
    EXPECT_NE(manifest.head.find("application/manifest+json"), std::string::npos);
    EXPECT_EQ(js(manifest.body)["icons"][2]["purpose"], "maskable");
}

TEST_F(FrameTest, ShowViewAndExitAreForThisPcOnly) {
    const std::string refusal(tw::LOCAL_ONLY_REFUSAL);
    // /api/show needs no X-TM; other PCs are refused even with the PIN.
    auto show = post("/api/show", "{}");
    EXPECT_EQ(show.body, "{\"ok\": true}");
    ASSERT_EQ(opened_.size(), 1u);
    EXPECT_EQ(opened_[0], "window http://localhost:" + std::to_string(port_));
    EXPECT_EQ(js(post("/api/show", "{}", {{"X-Admin-Pin", "Secret"}}, "127.0.0.2").body)["error"],
              refusal);

    // The X-TM header is missing here, and that alone refuses the call, even from this PC.
    EXPECT_EQ(js(post("/api/view", "{\"view\": \"browser\"}").body)["error"], refusal);
    // With "open" set, the new view is saved and the dashboard is opened in it, which adds an
    // entry to opened_.
    auto view = post("/api/view", "{\"view\": \"browser\", \"open\": 1}", {{"X-TM", "1"}});
    EXPECT_EQ(view.body, "{\"ok\": true, \"view\": \"browser\"}");
    EXPECT_EQ(ctx_.view(), "browser");
    EXPECT_NE(tmtest::read_file(dir_ / "settings.ini").find("browser"), std::string::npos);
    EXPECT_EQ(opened_.back(), "browser http://localhost:" + std::to_string(port_));
    // A view name that is not known falls back to "window" instead of being refused.
    EXPECT_EQ(js(post("/api/view", "{\"view\": \"tab\"}", {{"X-TM", "1"}}).body)["view"], "window");

    // The future can be taken from the promise only once, so this one serves both checks below.
    auto fut = exit_called_.get_future();
    EXPECT_EQ(js(post("/api/exit", "{}").body)["error"], refusal);
    EXPECT_EQ(js(post("/api/exit", "{}", {{"X-TM", "1"}}, "127.0.0.2").body)["error"], refusal);
    // A wait of zero only looks at the state: neither refused call, one without X-TM and one from
    // another PC, may have reached the callback.
    EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    auto exit = post("/api/exit", "{}", {{"X-TM", "1"}});
    EXPECT_EQ(exit.body, "{\"ok\": true}");
    // The reply can arrive before the callback has run, so this waits, up to a limit, instead of
    // looking once.
    EXPECT_EQ(fut.wait_for(tmtest::WAIT_LIMIT), std::future_status::ready);
}

TEST_F(FrameTest, PrefsReadsTheStoredObjectOrEmpty) {
    EXPECT_EQ(get("/api/prefs").body, "{}");
    tmtest::write_file(dir_ / "view_prefs.json", "{\"tmA\": \"1\"}");
    EXPECT_EQ(get("/api/prefs").body, "{\"tmA\": \"1\"}");
    // A file written by hand, with line breaks and raw UTF-8: the reply is the API's one form.
    tmtest::write_file(dir_ / "view_prefs.json",
                       "{\n  \"tmA\":\"1\",\n  \"tmB\" : \"caf\xc3\xa9 \xe2\x82\x82\"\n}\n");
    auto r = get("/api/prefs");
    EXPECT_EQ(r.body, "{\"tmA\": \"1\", \"tmB\": \"caf\\u00e9 \\u2082\"}");
    EXPECT_NE(r.head.find("Content-Type: application/json"), std::string::npos);
    tmtest::write_file(dir_ / "view_prefs.json", "{broken");
    // Text that cannot be parsed reads as no preferences at all, so the page gets the same answer
    // as when the file is missing.
    EXPECT_EQ(get("/api/prefs").body, "{}");
}
