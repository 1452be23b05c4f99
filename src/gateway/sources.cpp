/*
 * Fetches the gateway's raw input bytes over EtherNet/IP, either from the device's own assembly
 * (Direct) or from a PLC tag that holds them (PlcTag). make_enip_source picks the class, and each
 * read() checks its settings, takes the client from EnipSource, opens it if needed and sends one
 * request. An error reply drops the client, so the next read starts on a new connection. The mutex
 * guards only the pointer to the client, not the network traffic. friendly() turns failure texts
 * into advice by matching their wording, so changing a message can change the advice.
 */
#include "gateway/sources.h"

#include <cctype>
#include <cmath>
#include <stdexcept>

#include "core/utf8.h"

namespace tollamere::gateway {

namespace {

using Json = core::Json;

// A missing or mistyped section becomes an empty object, so the lookups in the helpers below need
// no check of their own.
Json section(const Json& doc, const char* key) {
    if (doc.is_object())
        if (auto it = doc.find(key); it != doc.end() && it->is_object()) return *it;
    return Json::object();
}

// Values that are not text come back as their JSON form, so the number 100 gives "100"; absent and
// null give an empty string.
std::string text_of(const Json& sec, const char* key) {
    auto it = sec.find(key);
    if (it == sec.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// An integer setting: a JSON integer, an integral real or a decimal text; nullopt otherwise.
std::optional<long long> int_of(const Json& sec, const char* key) {
    auto it = sec.find(key);
    if (it == sec.end()) return std::nullopt;
    if (it->is_number_integer()) return it->get<long long>();
    if (it->is_number_float()) {
        double d = it->get<double>();
        // 9e15 lies below 2^53, so whole numbers up to there are exact in a double and the cast
        // cannot overflow.
        if (std::isfinite(d) && std::abs(d) < 9e15) return static_cast<long long>(d);
        return std::nullopt;
    }
    if (it->is_string()) {
        std::string s = core::trim(it->get<std::string>());
        // Eighteen characters always fit a long long, so std::stoll below cannot throw for range.
        if (s.empty() || s.size() > 18) return std::nullopt;
        std::size_t i = s[0] == '-' ? 1 : 0;
        // A lone "-" has no digits and would make std::stoll throw.
        if (i == s.size()) return std::nullopt;
        for (std::size_t j = i; j < s.size(); ++j)
            if (!std::isdigit(static_cast<unsigned char>(s[j]))) return std::nullopt;
        return std::stoll(s);
    }
    return std::nullopt;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool has(std::string_view hay, std::string_view needle) {
    return hay.find(needle) != std::string_view::npos;
}

// Connects the client when it is not connected; the caller keeps its own reference so a
// close() from another thread cannot free it mid-read.
void ensure_open(enip::Client& c) {
    if (!c.is_open()) c.open();
}

}  // namespace

// Lays the values out little-endian, `width` bytes each: the INT 258 gives 02 01 and -2 gives FE
// FF. One bad value throws for the whole list, so no partial image is returned.
std::vector<std::uint8_t> to_bytes(const std::vector<double>& vals, std::string_view element) {
    int width;
    if (element == "SINT") width = 1;
    else if (element == "INT") width = 2;
    else if (element == "DINT") width = 4;
    else throw std::invalid_argument("unknown element type " + std::string(element));
    const double hi = std::ldexp(1.0, 8 * width - 1);  // 128, 32768, 2^31
    std::vector<std::uint8_t> out;
    out.reserve(vals.size() * static_cast<std::size_t>(width));
    for (double v : vals) {
        double t = std::trunc(v);
        // Tested after truncation, so 127.9 still fits a SINT as 127 while 128 does not. The
        // finite test is needed because NaN passes both comparisons.
        if (!std::isfinite(t) || t < -hi || t >= hi)
            throw std::invalid_argument("value " + Json(v).dump() + " does not fit " +
                                        std::string(element));
        // The range test has made the cast to 32 bits lossless; the unsigned form then lets the
        // shifts take the two's complement bytes, of which narrower types use the low ones.
        auto u = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int64_t>(t)));
        for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(u >> (8 * i)));
    }
    return out;
}

std::string friendly(std::string_view m, const Json& doc) {
    std::string src = doc.is_object() && doc.contains("source") && doc["source"].is_string()
                          ? doc["source"].get<std::string>()
                          : std::string();
    Json direct = section(doc, "direct"), plc = section(doc, "plc");
    // Stays empty when the source is neither of the two.
    std::string where = src == "direct" ? text_of(direct, "ip") : src == "plc" ? text_of(plc, "ip") : "";
    // Status names are matched as written in `m`, network conditions in this lowercase copy, as
    // their capitals may vary.
    std::string low = lower(m);
    // Both statuses name what is not there: 0x05 a class or instance, 0x04 (path segment
    // error) a path the device cannot follow, which is what a Logix controller answers for a
    // tag name it does not have.
    if (has(m, "Destination unknown") || has(m, "instance undefined") || has(m, "Path destination") ||
        has(m, "Path segment error")) {
        if (src == "direct")
            return "The gateway at " + where +
                   " answered but has no input data at assembly instance " +
                   text_of(direct, "instance") +
                   ". Use the input (T->O) instance number shown in SW67F25.";
        return "The PLC at " + where + " doesn't have the tag " + text_of(plc, "tag") +
               ". Check the tag name in Studio 5000.";
    }
    // Comes before the connection tests, so "failed to open: timed out" gets the time-out advice.
    if (has(low, "timed out") || has(low, "timeout"))
        return "No answer from " + where +
               ". Check the IP address, the network cable and that this PC is on the same subnet.";
    if (has(low, "refused") || has(low, "unreachable") || has(low, "failed to open") ||
        has(m, "No route"))
        return "Can't reach " + where +
               " on port 44818 (EtherNet/IP). Check the IP address, cable and subnet, and that "
               "the gateway is powered.";
    if (has(m, "Object state conflict") || has(m, "Privilege"))
        return "The device refused the read while another connection owns it. Read through the "
               "CompactLogix tag instead.";
    // A message that matches nothing is passed on, limited to 300.
    return core::utf8_cut(m, 300);
}

// ---- the shared client

EnipSource::~EnipSource() { close(); }

// Makes the client on first use, without connecting it. The caller gets a reference of its own,
// which keeps the object alive if close() runs meanwhile.
std::shared_ptr<enip::Client> EnipSource::client() {
    std::lock_guard lk(mu_);
    if (!drv_) drv_ = std::make_shared<enip::Client>(address(), opt_);
    return drv_;
}

// True from the first client() call until close(), whether or not the session was opened.
bool EnipSource::connected() const {
    std::lock_guard lk(mu_);
    return drv_ != nullptr;
}

DeviceIdentity EnipSource::identify() {
    // Asks the address directly and not through the shared client, so the polling connection is
    // left alone. No usable answer gives an empty object.
    auto id = enip::list_identity(text_of(cfg_, "ip"), opt_);
    return id && id->is_object() ? *id : Json::object();
}

void EnipSource::close() {
    std::shared_ptr<enip::Client> drv;
    {
        std::lock_guard lk(mu_);
        // Taking the pointer out under the lock and closing after it keeps a slow close from
        // blocking client() and connected(). A second close finds nothing and does nothing.
        drv.swap(drv_);
    }
    if (drv) drv->close();
}

// ---- Direct

Direct::Direct(const Json& doc, enip::Options opt) : EnipSource(section(doc, "direct"), opt) {}

std::string Direct::address() const { return text_of(cfg_, "ip"); }

std::vector<std::uint8_t> Direct::read() {
    auto instance = int_of(cfg_, "instance");
    // The upper bound is the largest value the 32-bit cast below can carry. A bad setting throws
    // before anything is sent.
    if (!instance || *instance < 0 || *instance > 0xFFFFFFFFLL)
        throw std::invalid_argument("the assembly instance " + text_of(cfg_, "instance") +
                                    " is not a number");
    auto drv = client();
    ensure_open(*drv);
    // Class 0x04 is the CIP Assembly object and attribute 3 its data.
    enip::Reply r = drv->get_attribute_single(0x04, static_cast<std::uint32_t>(*instance), 3);
    if (!r.ok()) {
        close();  // the next read starts on a new connection
        throw std::runtime_error("gateway answered with an error: " + r.error());
    }
    std::vector<std::uint8_t> data = std::move(r.data);
    auto size = int_of(cfg_, "size");
    // The size only shortens: 100 keeps the first 100 of 128 bytes, while 200 leaves all 128 and
    // pads nothing. Zero, negative or unreadable sizes are ignored.
    if (size && *size > 0 && static_cast<std::size_t>(*size) < data.size())
        data.resize(static_cast<std::size_t>(*size));
    return data;
}

// ---- PlcTag

PlcTag::PlcTag(const Json& doc, enip::Options opt) : EnipSource(section(doc, "plc"), opt) {}

std::string PlcTag::request() const {
    std::string tag = text_of(cfg_, "tag");
    std::string n = text_of(cfg_, "count");
    // A readable count is written in plain digits; otherwise its raw text stays in the request and
    // so in the error message.
    if (auto c = int_of(cfg_, "count")) n = std::to_string(*c);
    // Only what the tag lacks is added. With a count of 128, "Data" becomes "Data[0]{128}" and
    // "Data[5]" becomes "Data[5]{128}"; a tag with its own braces is used unchanged and the count
    // is ignored.
    if (has(tag, "{")) return tag;
    if (has(tag, "[")) return tag + "{" + n + "}";
    return tag + "[0]{" + n + "}";
}

std::string PlcTag::route() const {
    auto slot = int_of(cfg_, "slot");
    // The address and the slot joined by a slash; a missing or unreadable slot counts as 0.
    return text_of(cfg_, "ip") + "/" + std::to_string(slot.value_or(0));
}

std::vector<std::uint8_t> PlcTag::read() {
    std::string element = "SINT";
    // An absent element type, or one that is not text, leaves SINT.
    if (auto it = cfg_.find("element"); it != cfg_.end() && it->is_string()) element = *it;
    const std::string req_text = request();
    enip::TagRequest req = enip::parse_tag_request(req_text);
    auto drv = client();
    ensure_open(*drv);
    enip::TagValues v = drv->read_tag(req);
    if (!v.error.empty()) {
        close();
        throw std::runtime_error("tag read failed (" + req_text + "): " + v.error);
    }
    // An unknown element type or a value out of range throws here with the connection left open,
    // since the read itself succeeded.
    return to_bytes(v.values, element);
}

std::unique_ptr<PollSource> make_enip_source(const std::string& source, const Json& doc,
                                             const enip::Options& opt) {
    if (source == "direct") return std::make_unique<Direct>(doc, opt);
    if (source == "plc") return std::make_unique<PlcTag>(doc, opt);
    // Any other source name gives null, which the caller must check for.
    return nullptr;
}

std::unique_ptr<PollSource> make_enip_source(const std::string& source, const Json& doc) {
    return make_enip_source(source, doc, enip::Options{});
}

}  // namespace tollamere::gateway
