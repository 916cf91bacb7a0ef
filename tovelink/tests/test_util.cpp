/*
 * Turns hex text into bytes and back for tests, and fills buffers from a generator the caller
 * owns.
 */
#include "test_util.h"

#include <cctype>
#include <stdexcept>

namespace tovelink_test {

Bytes hex(const std::string& text)
{
    Bytes out;
    // Holds the pending high digit, with -1 meaning none; "4a" stores 4, then pushes 4 * 16 + 10 =
    // 0x4A.
    int nibble = -1;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            continue;
        }
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : std::tolower(c) - 'a' + 10;
        if (v < 0 || v > 15) {
            throw std::invalid_argument("bad hex digit");
        }
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<uint8_t>(nibble * 16 + v));
            nibble = -1;
        }
    }
    if (nibble >= 0) {
        throw std::invalid_argument("odd hex length");
    }
    return out;
}

std::string toHex(const uint8_t* data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[data[i] >> 4];
        s += digits[data[i] & 15];
    }
    return s;
}

// Takes one draw per byte and keeps its low eight bits, so an equally seeded generator repeats the
// same bytes.
Bytes randomBytes(std::mt19937& rng, size_t n)
{
    Bytes b(n);
    for (auto& x : b) {
        x = static_cast<uint8_t>(rng());
    }
    return b;
}

}  // namespace tovelink_test
