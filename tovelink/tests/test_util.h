// Hex helpers and a standard-error capture for the tovelink tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tovelink_test {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& text);
std::string toHex(const uint8_t* data, size_t n);
inline std::string toHex(const Bytes& b)
{
    return toHex(b.data(), b.size());
}
Bytes randomBytes(std::mt19937& rng, size_t n);

// Runs fn and returns what it wrote to standard error.
template <typename Fn>
std::string stderrOf(Fn fn)
{
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
}

}  // namespace tovelink_test
