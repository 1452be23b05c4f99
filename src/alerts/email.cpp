/*
 * Builds the complete text of an alert mail, headers and body, and prepares the addresses it is
 * sent to. build_message() assembles the parts, passing the subject and display names through
 * encode_header_text() so that they fit into ASCII headers. The recipient helpers split a typed
 * list and take the bare address out of an item. The functions share no state; the date alone
 * depends on the local time zone.
 */
#include "alerts/email.h"

#include <openssl/evp.h>

#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "alerts/channels.h"
#include "core/utf8.h"

namespace tollamere::alerts {

namespace {

bool ascii(std::string_view t) {
    for (unsigned char c : t)
        if (c >= 0x80) return false;
    return true;
}

// EVP_EncodeBlock writes four characters per started group of three bytes plus a terminating NUL,
// hence the extra byte that the resize removes. 45 bytes need a buffer of 61 and return 60
// characters.
std::string b64(std::string_view raw) {
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()),
                            static_cast<int>(raw.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// An address item with its display name encoded when that holds text outside ASCII; the
// address itself must stay readable for the server.
std::string encode_address(std::string_view item) {
    std::string safe = header_safe(item);
    if (ascii(safe)) return safe;
    // The last "<" is taken, so one inside the display name does no harm. Without a closing ">"
    // after it, the whole item is encoded as text.
    auto lt = safe.rfind('<');
    if (lt == std::string::npos || safe.find('>', lt) == std::string::npos)
        return encode_header_text(safe);
    std::string name = core::trim(std::string_view(safe).substr(0, lt));
    // Quotes only delimit the name in a plain header; inside an encoded word they would be shown
    // as part of it.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
    return encode_header_text(name) + " " + safe.substr(lt);
}

}  // namespace

// Semicolons count as commas and empty pieces are dropped, so "a; b,,c" gives a, b and c.
std::vector<std::string> split_recipients(std::string_view to) {
    std::string t(to);
    for (char& c : t)
        if (c == ';') c = ',';
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t comma = t.find(',', start);
        std::string piece = core::trim(std::string_view(t).substr(
            start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!piece.empty()) out.push_back(std::move(piece));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Without a complete "<...>" pair the trimmed input is returned as it is.
std::string envelope_address(std::string_view addr) {
    std::string a = core::trim(addr);
    auto lt = a.rfind('<');
    if (lt != std::string::npos) {
        auto gt = a.find('>', lt);
        if (gt != std::string::npos)
            return core::trim(std::string_view(a).substr(lt + 1, gt - lt - 1));
    }
    return a;
}

std::string rfc5322_date(double ts) {
    // Fixed English names, because the mail date format requires them whatever the locale.
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = static_cast<std::time_t>(std::floor(ts));
    std::tm tm{};
    localtime_r(&t, &tm);
    long off = tm.tm_gmtoff / 60;
    // The sign is taken before the absolute value, so hours and minutes both format as positive
    // numbers: -12600 s becomes -210 minutes and prints as "-0330".
    char sign = off < 0 ? '-' : '+';
    off = std::labs(off);
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", DAYS[tm.tm_wday],
                       tm.tm_mday, MONTHS[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                       tm.tm_sec, sign, off / 60, off % 60);
}

// Two ids made by one process within the same hundredth of a second differ only in `rnd`, so the
// caller must vary it.
std::string message_id(double ts, long long pid, unsigned long long rnd, std::string_view host) {
    auto hundredths = static_cast<long long>(std::floor(ts * 100));
    return fmt::format("<{}.{}.{}.tollamere@{}>", hundredths, pid, rnd, header_safe(host));
}

std::string encode_header_text(std::string_view text) {
    std::string safe = header_safe(text);
    // ASCII text of 900 bytes or more is encoded too, which folds it over several lines.
    if (ascii(safe) && safe.size() < 900) return safe;
    // "=?utf-8?b?" + base64 + "?=" within 75 characters: 45 bytes of text give 60 characters.
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < safe.size()) {
        size_t end = pos;
        while (end < safe.size()) {
            size_t len = core::utf8_decode_at(safe, end).len;
            // Stops before a character that would not fit, so none is split between two words,
            // each of which must decode on its own. Fifty two-byte characters give words of 44, 44
            // and 12 bytes.
            if (end + len - pos > 45) break;
            end += len;
        }
        // Takes at least one byte, so the outer loop always moves forward.
        if (end == pos) end = pos + 1;
        words.push_back("=?utf-8?b?" + b64(std::string_view(safe).substr(pos, end - pos)) + "?=");
        pos = end;
    }
    std::string out;
    for (size_t i = 0; i < words.size(); ++i) {
        // Readers ignore the line break and space between neighbouring encoded words, so the text
        // joins up without a gap.
        if (i) out += "\r\n ";
        out += words[i];
    }
    return out;
}

std::string build_message(const EmailMessage& m, std::string_view date, std::string_view msg_id) {
    std::string to;
    for (size_t i = 0; i < m.to.size(); ++i) {
        if (i) to += ", ";
        to += encode_address(m.to[i]);
    }
    std::string h;
    h += "Subject: " + encode_header_text(m.subject) + "\r\n";
    h += "From: " + encode_address(m.from) + "\r\n";
    h += "To: " + to + "\r\n";
    h += "Date: " + header_safe(date) + "\r\n";
    h += "Message-ID: " + header_safe(msg_id) + "\r\n";
    if (m.high_priority) h += "X-Priority: 1\r\nImportance: High\r\n";
    h += "MIME-Version: 1.0\r\n";
    h += "Content-Type: text/plain; charset=\"utf-8\"\r\n";

    // Line ends become CRLF; 7bit while the text is short-lined ASCII, otherwise base64.
    std::string body;
    size_t longest = 0, line = 0;
    for (size_t i = 0; i < m.body.size(); ++i) {
        char c = m.body[i];
        // Skips the CR of a CRLF pair, as the LF that follows writes both; a lone CR or LF also
        // becomes one CRLF.
        if (c == '\r' && i + 1 < m.body.size() && m.body[i + 1] == '\n') continue;
        if (c == '\n' || c == '\r') {
            body += "\r\n";
            line = 0;
            continue;
        }
        body += c;
        longest = std::max(longest, ++line);
    }
    // 998 is the mail standard's line limit in bytes without the CRLF, which `longest` does not
    // count either.
    if (ascii(body) && longest <= 998) {
        h += "Content-Transfer-Encoding: 7bit\r\n\r\n";
        return h + body + "\r\n";
    }
    h += "Content-Transfer-Encoding: base64\r\n\r\n";
    std::string enc = b64(core::utf8_sanitize(body) + "\r\n");
    // Base64 lines may hold at most 76 characters, so 136 characters become lines of 76 and 60.
    for (size_t i = 0; i < enc.size(); i += 76)
        h += enc.substr(i, 76) + "\r\n";
    return h;
}

}  // namespace tollamere::alerts
