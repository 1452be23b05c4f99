// What the gateway fuzz programs share: a failed check aborts, so libFuzzer keeps the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace tollamere::gateway::fuzz {

inline void require(bool ok) {
    if (!ok) std::abort();
}

// Reads the input front to back; past its end every read gives zeros or nothing.
class Input {
public:
    Input(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
    bool empty() const { return off_ >= n_; }
    std::size_t left() const { return n_ - off_; }
    std::uint8_t u8() { return off_ < n_ ? p_[off_++] : 0; }
    std::uint16_t u16() {
        std::uint16_t lo = u8();
        return static_cast<std::uint16_t>(lo | (u8() << 8));
    }
    // The next `n` bytes, fewer when the input runs out.
    const std::uint8_t* take(std::size_t& n) {
        if (n > left()) n = left();
        const std::uint8_t* at = p_ + off_;
        off_ += n;
        return at;
    }

private:
    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t off_ = 0;
};

// Whether a text is plain printable ASCII.
inline bool printable(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
    return true;
}

}  // namespace tollamere::gateway::fuzz
