// Numeric conversions shared by the image math: the one float-to-integer rule and the
// element arithmetic of the containers.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace QFX {

// Float-to-integer conversion: truncates toward zero, NaN gives 0, values outside I's
// range saturate at its limits. Plain casts are undefined for NaN and out-of-range values.
template <class I>
inline I TruncToInt(double v) noexcept {
  static_assert(std::is_integral<I>::value, "integer target");
  if (std::isnan(v)) return 0;
  constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
  // max + 1 is a power of two and exact in double; anything at or above it saturates.
  constexpr double hiExcl = static_cast<double>(std::numeric_limits<I>::max() / 2 + 1) * 2.0;
  if (v <= lo) return std::numeric_limits<I>::min();
  if (v >= hiExcl) return std::numeric_limits<I>::max();
  return static_cast<I>(v);
}

inline int32_t FloatToInt32(double v) noexcept { return TruncToInt<int32_t>(v); }

// IEEE binary128, for tables that must equal the target's extended-precision values.
#if defined(__x86_64__)
using Float128 = __float128;
#elif defined(__aarch64__)
using Float128 = long double;
#else
#error "no binary128 type for this target"
#endif

namespace elem {

// Integer element arithmetic runs in an unsigned type at least as wide as int, so that
// results wrap in the element width and no signed overflow reaches the compiler.
template <class T>
using Wide = std::conditional_t<(sizeof(T) < sizeof(unsigned)), unsigned, std::make_unsigned_t<T>>;

template <class T>
inline T Add(T a, T b) noexcept {
  if constexpr (std::is_floating_point<T>::value) {
    return a + b;
  } else {
    return static_cast<T>(static_cast<Wide<T>>(a) + static_cast<Wide<T>>(b));
  }
}

template <class T>
inline T Sub(T a, T b) noexcept {
  if constexpr (std::is_floating_point<T>::value) {
    return a - b;
  } else {
    return static_cast<T>(static_cast<Wide<T>>(a) - static_cast<Wide<T>>(b));
  }
}

template <class T>
inline T Mul(T a, T b) noexcept {
  if constexpr (std::is_floating_point<T>::value) {
    return a * b;
  } else {
    return static_cast<T>(static_cast<Wide<T>>(a) * static_cast<Wide<T>>(b));
  }
}

// Integer quotient truncated toward zero; a zero divisor gives 0 and the most negative
// value divided by -1 gives itself. Float division is plain IEEE.
template <class T>
inline T Div(T a, T b) noexcept {
  if constexpr (std::is_floating_point<T>::value) {
    return a / b;
  } else {
    if (b == 0) return 0;
    if constexpr (std::is_signed<T>::value) {
      if (b == static_cast<T>(-1)) return Sub<T>(0, a);
    }
    return static_cast<T>(a / b);
  }
}

// Division where a zero divisor gives 0 for every type, float included.
template <class T>
inline T DivOrZero(T a, T b) noexcept {
  if (b == 0) return 0;
  return Div<T>(a, b);
}

}  // namespace elem
}  // namespace QFX
