#include "alerts/channels.h"

#include <curl/curl.h>
#include <netdb.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <vector>

#include "alerts/email.h"
#include "core/utf8.h"

namespace tollamere::alerts {

using core::Json;

namespace {

const char* const MISSING_MAIL = "Fill in the mail server and at least one 'send to' address";

DeliveryError invalid(const std::string& sentence) {
    return DeliveryError("ValidationError", sentence);
}

void curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct ListFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using List = std::unique_ptr<curl_slist, ListFree>;

void append(List& list, const std::string& item) {
    curl_slist* next = curl_slist_append(list.get(), item.c_str());
    if (!next) throw std::bad_alloc();
    list.release();
    list.reset(next);
}

size_t discard(char*, size_t size, size_t n, void*) {
    return size * n;
}

int cancelled(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* f = static_cast<const std::atomic<bool>*>(flag);
    return f && f->load() ? 1 : 0;
}

// The settings every transfer shares: certificate and host name checks on, bounded waits, no
// signals, and a way for stop() to end it.
Easy make_easy(const ChannelContext& ctx, long timeout_s, char* errbuf) {
    curl_once();
    Easy e(curl_easy_init());
    if (!e) throw DeliveryError("URLError", "cannot start the network client");
    CURL* c = e.get();
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ctx.extra_ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ctx.extra_ca_file.c_str());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout_s);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, timeout_s);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Tollamere");
    if (ctx.cancel) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, cancelled);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(ctx.cancel));
    }
    return e;
}

std::string curl_message(CURLcode rc, const char* errbuf) {
    return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
}

// "[Tollamere ALARM (still active)] Title" -> "ALARM (still active)".
std::string popup_title(const std::string& subj) {
    std::string t = subj;
    const std::string tag = "[Tollamere ";
    for (auto p = t.find(tag); p != std::string::npos; p = t.find(tag))
        t.erase(p, tag.size());
    auto cut = t.find("] ");
    return cut == std::string::npos ? t : t.substr(0, cut);
}

void send_windows(const std::string& what, const AlertRecord& s, const std::string& subj,
                  const ChannelContext& ctx) {
    // A pop-up that was not shown is not a delivery. Trying again 10-60 s later cannot make a
    // tray appear and would only hold the one sender thread, so it is not retried.
    if (!ctx.popup_unavailable.empty())
        throw DeliveryError("PopupError",
                            "desktop pop-ups are not available on this PC: " + ctx.popup_unavailable,
                            false);
    if (!ctx.desktop_note) throw DeliveryError("PopupError", "pop-up not shown", false);
    std::string text = s.title + "\n" + s.detail.value_or("");
    bool alarm = s.sev == "alarm" && what != "clear";
    if (!ctx.desktop_note(popup_title(subj), text, alarm))
        throw DeliveryError("PopupError", "pop-up not shown", false);
}

// Host names and address literals only: anything else could change the URL handed to the client.
bool plain_host(const std::string& h) {
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
        for (char c : h.substr(1, h.size() - 2))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
        return true;
    }
    for (char c : h)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
            return false;
    return !h.empty();
}

struct Upload {
    const std::string* text;
    size_t pos = 0;
};

size_t read_upload(char* buf, size_t size, size_t n, void* p) {
    auto* u = static_cast<Upload*>(p);
    size_t len = std::min(size * n, u->text->size() - u->pos);
    std::memcpy(buf, u->text->data() + u->pos, len);
    u->pos += len;
    return len;
}

void send_email(const std::string& what, const AlertRecord& s, const std::string& subj,
                const std::string& body, const EmailSettings& e, const ChannelContext& ctx) {
    auto rcpts = split_recipients(e.to);
    std::string host = core::trim(e.host);
    if (host.empty() || rcpts.empty()) throw invalid(MISSING_MAIL);

    // Compared trimmed and in any case: "SSL" typed in capitals must not mean "no encryption".
    std::string security = core::ascii_lower(core::trim(e.security));
    if (security.empty()) security = "starttls";
    bool ssl = security == "ssl", starttls = security == "starttls";
    if (!e.user.empty() && !ssl && !starttls)
        throw invalid(
            "The mail server login would be sent unencrypted; choose SSL or STARTTLS as the "
            "security of the mail server");
    long port = 587;
    if (!e.port.empty()) {
        char* end = nullptr;
        long p = std::strtol(e.port.c_str(), &end, 10);
        if (end == e.port.c_str() || *end || p < 0 || p > 65535)
            throw DeliveryError("ValueError",
                                "the mail server port is not a whole number: " + e.port);
        if (p) port = p;
    }
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    if (!plain_host(host)) throw invalid("The mail server name is not a valid host name");

    std::string from = e.from.empty() ? e.user : e.from;
    EmailMessage m;
    m.subject = subj;
    m.from = from;
    m.to = rcpts;
    m.body = body;
    m.high_priority = s.sev == "alarm" && (what == "raise" || what == "repeat" || what == "test");
    double now = ctx.clock->now();
    unsigned long long rnd = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&rnd), sizeof rnd);
    std::string text = build_message(
        m, rfc5322_date(now),
        message_id(now, static_cast<long long>(::getpid()), rnd, ctx.fqdn ? ctx.fqdn() : fqdn()));

    char errbuf[CURL_ERROR_SIZE] = {0};
    Easy easy = make_easy(ctx, 25, errbuf);
    CURL* c = easy.get();
    std::string url = (ssl ? "smtps://" : "smtp://") + host + ":" + std::to_string(port);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_USE_SSL, starttls ? CURLUSESSL_ALL : CURLUSESSL_NONE);
    curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, 25L);
    if (!e.user.empty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, e.user.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, e.password.c_str());
    }
    // Envelope addresses go into SMTP commands, so they carry no control characters.
    std::string mail_from = "<" + envelope_address(header_safe(from)) + ">";
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, mail_from.c_str());
    List rcpt_list;
    for (const auto& r : rcpts)
        append(rcpt_list, "<" + envelope_address(header_safe(r)) + ">");
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt_list.get());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT_ALLLOWFAILS, 1L);  // (sic: the 7.88 spelling)
    Upload up{&text};
    curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
    curl_easy_setopt(c, CURLOPT_READDATA, &up);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) throw DeliveryError("SMTPError", curl_message(rc, errbuf));
}

void http_post(const std::string& url, const std::vector<std::string>& headers,
               const std::string& body, const ChannelContext& ctx) {
    if (!http_url(url))
        throw invalid("The address " + header_safe(url) + " must start with http:// or https://");
    char errbuf[CURL_ERROR_SIZE] = {0};
    Easy easy = make_easy(ctx, 20, errbuf);
    CURL* c = easy.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    List list;
    for (const auto& h : headers)
        append(list, h);
    append(list, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    CURLcode rc = curl_easy_perform(c);
    if (rc != CURLE_OK) throw DeliveryError("URLError", curl_message(rc, errbuf));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        throw DeliveryError("HTTPError", "HTTP Error " + std::to_string(status));
}

void send_ntfy(const std::string& what, const AlertRecord& s, const std::string& subj,
               const std::string& body, const NtfySettings& n, const ChannelContext& ctx) {
    if (n.topic.empty()) throw invalid("Enter an ntfy topic name");
    std::string prio = "3", tag = "information_source";
    if (what == "clear") {
        tag = "white_check_mark";
    } else if (s.sev == "alarm") {
        prio = "5";
        tag = "rotating_light";
    } else if (s.sev == "warning") {
        prio = "4";
        tag = "warning";
    }
    std::vector<std::string> headers = {"Title: " + header_safe(subj), "Priority: " + prio,
                                        "Tags: " + tag, "Content-Type: text/plain; charset=utf-8"};
    if (!ctx.url.empty()) headers.push_back("Click: " + header_safe(ctx.url));
    if (!n.token.empty()) headers.push_back("Authorization: Bearer " + header_safe(n.token));
    http_post(ntfy_address(n.server, n.topic), headers, body, ctx);
}

}  // namespace

std::string header_safe(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

bool http_url(std::string_view url) {
    std::string lower = core::ascii_lower(url.substr(0, 8));
    size_t skip = lower.starts_with("https://") ? 8 : lower.starts_with("http://") ? 7 : 0;
    return skip && url.size() > skip;
}

std::string ntfy_address(const std::string& server, const std::string& topic) {
    std::string base = server.empty() ? std::string(DEFAULT_NTFY_SERVER) : server;
    while (!base.empty() && base.back() == '/')
        base.pop_back();
    size_t a = topic.find_first_not_of('/');
    size_t b = topic.find_last_not_of('/');
    std::string t = a == std::string::npos ? "" : topic.substr(a, b - a + 1);
    return base + "/" + t;
}

std::string webhook_body(const std::string& what, const AlertRecord& s, const std::string& subj,
                         const std::string& body) {
    Json j = Json::object();
    j["app"] = "Tollamere";
    j["event"] = what;
    j["severity"] = s.sev;
    j["sensor"] = s.sensor ? Json(*s.sensor) : Json(nullptr);
    j["title"] = s.title;
    j["detail"] = s.detail ? Json(*s.detail) : Json(nullptr);
    j["value"] = s.val;
    j["since"] = s.since;
    j["text"] = subj + "\n" + body;
    return core::dump_api(j);
}

std::string host_name() {
    char buf[256] = {0};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
    return buf;
}

std::string fqdn() {
    std::string host = host_name();
    addrinfo hints{};
    hints.ai_flags = AI_CANONNAME;
    addrinfo* res = nullptr;
    std::string out = host;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res) {
        if (res->ai_canonname && *res->ai_canonname) out = res->ai_canonname;
        ::freeaddrinfo(res);
    }
    return out;
}

void send_notification(const std::string& ch, const std::string& what, const AlertRecord& s,
                       const std::string& subj, const std::string& body, const AlertSettings& cfg,
                       const ChannelContext& ctx) {
    const Json& notify = cfg.doc.contains("notify") ? cfg.doc["notify"] : Json();
    if (!notify.is_object() || !notify.contains(ch))
        throw invalid("There are no notification settings for " + ch);
    if (ch == "windows")
        send_windows(what, s, subj, ctx);
    else if (ch == "email")
        send_email(what, s, subj, body, cfg.notify.email, ctx);
    else if (ch == "ntfy")
        send_ntfy(what, s, subj, body, cfg.notify.ntfy, ctx);
    else if (ch == "webhook") {
        if (cfg.notify.webhook.url.empty()) throw invalid("Enter the webhook address");
        http_post(cfg.notify.webhook.url, {"Content-Type: application/json"},
                  webhook_body(what, s, subj, body), ctx);
    } else
        throw invalid("unknown channel " + ch);
}

}  // namespace tollamere::alerts
