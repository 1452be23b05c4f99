// Secrets at rest: passwords, tokens and session keys are written to the data folder's files only
// in protected form, "enc1:" + base64(nonce | ciphertext | tag) under AES-256-GCM with a random
// key that lives in a 0600 file in the per-user folder, never beside the data. Used by the alert
// settings and by the LoRaWAN session file; each names its own key file.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tollamere::core {

inline constexpr std::string_view SECRET_PREFIX = "enc1:";

class SecretBox {
public:
    // `key_file` is read when first needed and created (0600, 32 random bytes) by the first
    // protect() when missing. `also_open` are older keys that reveal() tries after it (a key an
    // earlier release used for the same file); protect() never uses them, so every save moves
    // what they opened over to `key_file`.
    explicit SecretBox(std::filesystem::path key_file,
                       std::vector<std::filesystem::path> also_open = {});

    // The protected form of a clear text. Throws std::runtime_error when no key can be made
    // (the caller's save then fails and the file keeps its old content).
    std::string protect(std::string_view clear) const;

    // The clear text of a stored value: a value without SECRET_PREFIX is clear text already and
    // comes back unchanged; a protected value that this key cannot open (another PC or user,
    // damaged text, no key file) gives nullopt, and so does one that none of `also_open` opens.
    // Never throws.
    std::optional<std::string> reveal(std::string_view stored) const;

    static bool is_protected(std::string_view stored) { return stored.starts_with(SECRET_PREFIX); }

    const std::filesystem::path& key_file() const { return key_file_; }

private:
    bool load_key(bool create) const;  // under mu_

    std::filesystem::path key_file_;
    std::vector<std::filesystem::path> also_open_;
    mutable std::vector<std::string> older_;  // their keys, read at the first reveal
    mutable bool older_read_ = false;
    mutable std::mutex mu_;
    mutable std::string key_;  // 32 bytes once loaded
};

}  // namespace tollamere::core
