// Shortest round-trip decimals by exact integer arithmetic, for the doubles a detection writes.
//
// A double v = m 2^e is read back as v from every decimal inside its rounding interval, the
// points within half a unit in the last place of it (the bounds themselves when m is even, as
// reading rounds ties to even). Scaled by 4 the interval is [4m - 2, 4m + 2] 2^(e - 2), or
// [4m - 1, 4m + 2] 2^(e - 2) at a power of two, where the double below is half as far. Scaled
// again by 10^-t, the integers in it are the decimals of last digit 10^t that read back as v.
// Starting from a t with 17 or 18 significant digits, where the interval is wider than one, t
// grows while the interval still holds a multiple of ten; the integer nearest v at the last t
// (ties to even) is then the nearest of the shortest decimals.
//
// With v in [2^-16, 2^50) every product below fits in 128 bits; other values, and targets
// without 128-bit integers, go to std::to_chars, as does the nearest integer should it ever fall
// outside the interval (the interval is lopsided at a power of two).
#include "shortest.hpp"

#include "korvane/common/decimal.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace lsd {

namespace {

using korvane::kPow10;

constexpr auto kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (int i = 0; i < 100; ++i) {
    pairs[static_cast<std::size_t>(2 * i)] = static_cast<char>('0' + i / 10);
    pairs[static_cast<std::size_t>(2 * i + 1)] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// Decimal digits of d > 0 (d < 10^19).
int digit_count(std::uint64_t d) {
  const int t = static_cast<int>((std::bit_width(d) * 1233) >> 12);  // floor or ceiling of log10(d)
  return t + 1 - (d < kPow10[t] ? 1 : 0);
}

// The n digits of d, most significant first: the last eight (when n > 8) and then the rest two at
// a time, in 32-bit arithmetic.
void put_digits(char *at, std::uint64_t d, int n) {
  char *p = at + n;
  auto pair = [&p](std::uint32_t two) {
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * static_cast<std::size_t>(two)], 2);
  };
  if (n > 8) {
    auto low = static_cast<std::uint32_t>(d % 100000000u);
    d /= 100000000u;
    for (int i = 0; i < 4; ++i) {
      pair(low % 100);
      low /= 100;
    }
  }
  auto r = static_cast<std::uint32_t>(d);
  while (r >= 100) {
    pair(r % 100);
    r /= 100;
  }
  if (r >= 10)
    pair(r);
  else
    p[-1] = static_cast<char>('0' + r);
}

#if defined(__SIZEOF_INT128__)
using u128 = unsigned __int128;

// The shortest decimal d 10^t of |v| nearest to it, or false where std::to_chars decides.
bool shortest_decimal(double v, std::uint64_t &d, int &t) {
  const auto bits = std::bit_cast<std::uint64_t>(v);
  const int biased = static_cast<int>(bits >> 52 & 0x7FF);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const int binary = biased - 1023;  // 2^binary <= |v| < 2^(binary + 1)
  if (binary < -16 || binary >= 50) return false;  // zero, subnormals, inf and NaN among them
  const std::uint64_t m = fraction | std::uint64_t{1} << 52;
  const int shift = 2 - (biased - 1075);  // the scaled interval's 2^(e - 2) as a right shift: 5..70
  // floor(binary log10(2)) is floor(log10 |v|) or one less: 17 or 18 significant digits, and the
  // interval (wider than 10^-16 |v|) holds an integer.
  const int t0 = ((binary * 78913) >> 18) - 16;  // -21..-2
  const u128 scale = u128{kPow10[-t0 > 19 ? 19 : -t0]} * (-t0 > 19 ? kPow10[-t0 - 19] : 1u);
  const u128 mask = (u128{1} << shift) - 1;
  const bool even = (m & 1) == 0;
  const std::uint64_t below = fraction == 0 && biased > 1 ? 1 : 2;
  // x 2^(e - 2) 10^-t0 as integer part and the remainder of the shift (x < 2^55, scale < 2^70).
  auto scaled = [&](std::uint64_t x, u128 &rest) {
    const u128 n = u128{x} * scale;
    rest = n & mask;
    return static_cast<std::uint64_t>(n >> shift);
  };
  u128 rest_lo, rest_v, rest_hi;
  std::uint64_t lo = scaled(4 * m - below, rest_lo);
  const std::uint64_t vq = scaled(4 * m, rest_v);
  std::uint64_t hi = scaled(4 * m + 2, rest_hi);
  if (rest_lo != 0 || !even) ++lo;  // the least integer in the interval
  if (rest_hi == 0 && !even) --hi;  // the greatest
  int removed = 0;
  for (;;) {
    const std::uint64_t lo10 = (lo + 9) / 10, hi10 = hi / 10;
    if (lo10 > hi10) break;
    lo = lo10;
    hi = hi10;
    ++removed;
  }
  // The integer nearest |v| 10^-t: vq + rest_v 2^-shift divided by 10^removed, ties to even,
  // from the last digit removed and whether anything below it is non-zero.
  if (removed == 0) {
    const u128 half = u128{1} << (shift - 1);
    d = vq + ((rest_v > half || (rest_v == half && (vq & 1) != 0)) ? 1 : 0);
  } else {
    bool below_last = rest_v != 0;
    std::uint64_t last = 0;
    d = vq;
    for (int i = 0; i < removed; ++i) {
      below_last = below_last || last != 0;
      last = d % 10;
      d /= 10;
    }
    d += (last > 5 || (last == 5 && (below_last || (d & 1) != 0))) ? 1 : 0;
  }
  t = t0 + removed;
  return d >= lo && d <= hi;
}
#else
bool shortest_decimal(double, std::uint64_t &, int &) { return false; }
#endif

}  // namespace

bool shortest_is_own(double v) {
  std::uint64_t d;
  int t;
  return shortest_decimal(v, d, t);
}

char *write_shortest(char *at, double v) {
  std::uint64_t d;
  int t;
  if (!shortest_decimal(v, d, t)) return std::to_chars(at, at + kShortestRoom, v).ptr;
  if (std::signbit(v)) *at++ = '-';
  const int n = digit_count(d);
  const int x = t + n - 1;  // the exponent of scientific notation
  const int sci = n + (n > 1 ? 1 : 0) + 2 + (x <= -100 || x >= 100 ? 3 : 2);
  const int fixed = t >= 0 ? n + t : (n + t > 0 ? n + 1 : 2 - t);
  // The digits with room behind them: they are copied in fixed blocks of 24, which also carry
  // what follows them (overwritten next, or left after the end, within kShortestRoom).
  char digits[48] = {};
  put_digits(digits, d, n);
  if (fixed <= sci) {
    if (t >= 0) {
      std::memcpy(at, digits, 24);
      std::memset(at + n, '0', static_cast<std::size_t>(t));
      return at + n + t;
    }
    if (n + t > 0) {
      const int whole = n + t;
      std::memcpy(at, digits, 24);
      at[whole] = '.';
      std::memcpy(at + whole + 1, digits + whole, 24);
      return at + n + 1;
    }
    const int zeros = -(n + t);
    *at++ = '0';
    *at++ = '.';
    std::memset(at, '0', static_cast<std::size_t>(zeros));
    std::memcpy(at + zeros, digits, 24);
    return at + zeros + n;
  }
  *at++ = digits[0];
  if (n > 1) {
    *at++ = '.';
    std::memcpy(at, digits + 1, 24);
    at += n - 1;
  }
  *at++ = 'e';
  *at++ = x < 0 ? '-' : '+';
  int ax = x < 0 ? -x : x;
  if (ax >= 100) {
    *at++ = static_cast<char>('0' + ax / 100);
    ax %= 100;
  }
  std::memcpy(at, &kDigitPairs[2 * static_cast<std::size_t>(ax)], 2);
  return at + 2;
}

}  // namespace lsd
