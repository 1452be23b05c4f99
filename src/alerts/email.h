// The e-mail message of a notification, built by us in one place: headers (RFC 2047 encoded
// words for text outside ASCII, a Message-ID, the Date with the local offset), one plain-text
// UTF-8 part. The SMTP session itself (libcurl) lives in the channels. Used by the e-mail channel
// and its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tollamere::alerts {

struct EmailMessage {
    std::string subject;
    std::string from;             // as set: an address or "Name <address>"
    std::vector<std::string> to;  // as set, in order
    std::string body;             // UTF-8, lines separated by "\n"
    bool high_priority = false;   // adds X-Priority 1 and Importance High
};

// The `to` setting: ";" counts as ",", pieces trimmed, empty pieces dropped, order and repeats
// kept.
std::vector<std::string> split_recipients(std::string_view to);

// The bare address of "Name <address>" or of a plain address (trimmed).
std::string envelope_address(std::string_view addr);

// RFC 5322 date-time of `ts` in local time with its offset, e.g. "Tue, 05 Mar 2024 14:07:09 -0600".
std::string rfc5322_date(double ts);

// "<T.P.R.tollamere@H>": T hundredths of a second since 1970, P the process id, R a random
// 64-bit number, H the fully qualified host name.
std::string message_id(double ts, long long pid, unsigned long long rnd, std::string_view host);

// A header value: control characters blanked; text outside ASCII as RFC 2047 "=?utf-8?b?...?="
// words of at most 75 characters, folded onto continuation lines.
std::string encode_header_text(std::string_view text);

// The message text, CRLF line ends, ready for the SMTP DATA phase (dot-stuffing is the
// transport's job). Headers in this order: Subject, From, To, Date, Message-ID, [X-Priority,
// Importance], MIME-Version, Content-Type, Content-Transfer-Encoding.
std::string build_message(const EmailMessage& m, std::string_view date, std::string_view msg_id);

}  // namespace tollamere::alerts
