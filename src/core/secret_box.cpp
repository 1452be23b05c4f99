/*
 * Seals short texts with AES-256-GCM and opens them again, keeping the key in a file of its own.
 * protect() gets the key through load_key, which makes the file if need be, then encrypts under a
 * fresh nonce and returns the prefix plus base64. reveal() runs the other way, but never creates a
 * key, and falls back on the older keys when the main one does not open the value. The loaded keys
 * are cached in mutable members that const methods fill, so both methods hold mu_ before touching
 * them.
 */
#include "core/secret_box.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/log.h"

namespace tollamere::core {

namespace {

// AES-256 takes a 32-byte key, and 12 bytes is the nonce length GCM uses by default, so no call
// has to set it. protect() and open_with both compute their offsets from these sizes; changing one
// makes values already stored unreadable.
constexpr size_t KEY_LEN = 32;
constexpr size_t NONCE_LEN = 12;
constexpr size_t TAG_LEN = 16;

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// The extra byte is for the NUL that EVP_EncodeBlock writes after the text; resize(n) then drops
// it. For 33 raw bytes the buffer is 4 * 11 + 1 = 45 and the result has 44 characters.
std::string b64encode(const std::string& raw) {
    std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(raw.data()),
                            static_cast<int>(raw.size()));
    out.resize(n);
    return out;
}

std::optional<std::string> b64decode(std::string_view text) {
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    // For 40 sealed bytes the text is 56 characters ending in "==". The call reports 42 bytes, and
    // taking off the padding of 2 gives back 40.
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as data.
    size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// Reads until end of file or an error and returns what came so far. The callers tell a usable key
// by its length alone.
std::string read_all(int fd) {
    std::string out;
    char buf[256];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// The key file's bytes when it holds a key, else nothing.
std::optional<std::string> read_key(const std::filesystem::path& file) {
    // Unlike load_key this never creates or renames anything, so an older key file stays as it was
    // found.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string k = read_all(fd);
    ::close(fd);
    if (k.size() != KEY_LEN) return std::nullopt;
    return k;
}

// A new key file's name must outlive a power cut before anything is sealed with it.
void sync_folder(const std::filesystem::path& folder) {
    // Best effort: a folder that cannot be opened or synced does not stop the key from being used.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    ::fsync(dir);
    ::close(dir);
}

// AES-256-GCM open of nonce | ciphertext | tag with `key`.
std::optional<std::string> open_with(const std::string& key, const std::string& raw) {
    // The caller must have checked that raw holds at least 12 + 16 = 28 bytes; with fewer, this
    // unsigned subtraction would wrap to a huge length.
    const size_t text_len = raw.size() - NONCE_LEN - TAG_LEN;
    const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
    std::string clear(text_len, '\0');
    auto* dst = reinterpret_cast<unsigned char*>(clear.data());
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0, fin = 0;
    // A copy, because the OpenSSL control call takes a pointer to non-const data.
    std::vector<unsigned char> tag(p + NONCE_LEN + text_len, p + raw.size());
    // The tag has to be set before the final call, which is the one that checks it. Until then
    // `clear` holds unverified bytes, so a failure at any step drops them all.
    bool ok =
        ctx &&
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()), p) == 1 &&
        EVP_DecryptUpdate(ctx.get(), dst, &len, p + NONCE_LEN, static_cast<int>(text_len)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_LEN, tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), dst + len, &fin) == 1;
    if (!ok) return std::nullopt;
    return clear;
}

}  // namespace

SecretBox::SecretBox(std::filesystem::path key_file, std::vector<std::filesystem::path> also_open)
    : key_file_(std::move(key_file)), also_open_(std::move(also_open)) {}

// Makes key_ ready and returns whether it is. Once loaded, the key stays for the object's life and
// the file is not read again. With `create` false nothing on disk is changed.
bool SecretBox::load_key(bool create) const {
    if (key_.size() == KEY_LEN) return true;
    int fd = ::open(key_file_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        std::string k = read_all(fd);
        ::close(fd);
        if (k.size() == KEY_LEN) {
            key_ = std::move(k);
            return true;
        }
        if (!create) return false;
        // A damaged key opens nothing; keep it for whoever wants to look, then start a new one.
        std::error_code ec;
        auto aside = key_file_;
        aside += ".bad";
        std::filesystem::rename(key_file_, aside, ec);
        logf("secret key file {} is damaged; set aside as {}", key_file_.string(),
                   aside.string());
    }
    if (!create) return false;
    std::string k(KEY_LEN, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(k.data()), KEY_LEN) != 1)
        throw std::runtime_error("cannot make a secret key: no random numbers");
    std::error_code ec;
    // An error here is not looked at, because the open of the temporary file below then fails and
    // reports it.
    std::filesystem::create_directories(key_file_.parent_path(), ec);
    auto tmp = key_file_;
    tmp += ".tmp";
    ::unlink(tmp.c_str());
    // O_EXCL refuses a file that already exists, and the mode keeps the key to its owner from the
    // moment the file appears.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "cannot write " + tmp.string());
    // The key is written and flushed under the temporary name first, so that link() gives the real
    // name to finished contents. A short write counts as a failure.
    bool ok = ::write(fd, k.data(), k.size()) == static_cast<ssize_t>(k.size()) && ::fsync(fd) == 0;
    ::close(fd);
    // link() fails when another process made the key first; then that key is the one to use.
    if (!ok || ::link(tmp.c_str(), key_file_.c_str()) != 0) {
        // Saved at once, since unlink() may change errno.
        int err = errno;
        ::unlink(tmp.c_str());
        // Recursion stops after one step, because a call with `create` false returns before it
        // gets here.
        if (ok && err == EEXIST) return load_key(false);
        throw std::system_error(err, std::generic_category(), "cannot write " + key_file_.string());
    }
    ::unlink(tmp.c_str());
    sync_folder(key_file_.parent_path());
    // Set only after the file has its real name, so nothing is sealed with a key that was not
    // stored.
    key_ = std::move(k);
    return true;
}

std::string SecretBox::protect(std::string_view clear) const {
    std::lock_guard lk(mu_);
    if (!load_key(true)) throw std::runtime_error("no secret key in " + key_file_.string());
    // Each call needs a new nonce, as GCM loses its protection when one repeats under the same
    // key. Sealing the same text twice therefore gives different results.
    std::string nonce(NONCE_LEN, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), NONCE_LEN) != 1)
        throw std::runtime_error("cannot protect a secret: no random numbers");
    Ctx ctx(EVP_CIPHER_CTX_new());
    std::string out = nonce;
    // GCM ciphertext is as long as its input. A 5-byte secret takes 12 + 5 + 16 = 33 bytes, which
    // is 44 base64 characters and 49 with the prefix.
    out.resize(NONCE_LEN + clear.size() + TAG_LEN);
    auto* dst = reinterpret_cast<unsigned char*>(out.data()) + NONCE_LEN;
    int len = 0, fin = 0;
    bool ok =
        ctx &&
        EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key_.data()),
                           reinterpret_cast<const unsigned char*>(nonce.data())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), dst, &len,
                          reinterpret_cast<const unsigned char*>(clear.data()),
                          static_cast<int>(clear.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), dst + len, &fin) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_LEN, dst + clear.size()) == 1;
    if (!ok) throw std::runtime_error("cannot protect a secret: cipher failure");
    return std::string(SECRET_PREFIX) + b64encode(out);
}

std::optional<std::string> SecretBox::reveal(std::string_view stored) const {
    if (!is_protected(stored)) return std::string(stored);
    auto raw = b64decode(stored.substr(SECRET_PREFIX.size()));
    // Keeps the length promise open_with relies on.
    if (!raw || raw->size() < NONCE_LEN + TAG_LEN) return std::nullopt;
    std::lock_guard lk(mu_);
    if (load_key(false))
        if (auto clear = open_with(key_, *raw)) return clear;
    // The older files are read once, the first time the main key is missing or does not fit. A
    // copy of the main key is skipped, and a file that gave no key then is not tried again by this
    // object.
    if (!older_read_) {
        older_read_ = true;
        for (const auto& f : also_open_)
            if (auto k = read_key(f); k && *k != key_) older_.push_back(std::move(*k));
    }
    for (const auto& k : older_)
        if (auto clear = open_with(k, *raw)) return clear;
    return std::nullopt;
}

}  // namespace tollamere::core
