// The result file's numbers: write_shortest gives std::to_chars's text, character for character,
// for random doubles of every magnitude, inside its own range and at its edges, for powers of two
// (whose rounding interval is lopsided), dyadic values whose decimals end in a 5 (ties), short
// decimals, integers, and the special values.
#include "checks.hpp"
#include "shortest.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace {

using lsd_test::check;

// Bounds of k for short decimals of 1 to 17 digits.
constexpr std::uint64_t kDigitsLimit[6] = {10, 1000, 100000, 10000000, 1000000000000ull, 100000000000000000ull};

int mismatches = 0;
long own = 0, tried = 0;

void same_text(double v) {
  char ours[lsd::kShortestRoom], theirs[lsd::kShortestRoom];
  const std::string_view a(ours, static_cast<std::size_t>(lsd::write_shortest(ours, v) - ours));
  const std::string_view b(theirs, static_cast<std::size_t>(std::to_chars(theirs, theirs + sizeof theirs, v).ptr - theirs));
  ++tried;
  own += lsd::shortest_is_own(v) ? 1 : 0;
  if (a != b && ++mismatches <= 20)
    check(false, "bits " + std::to_string(std::bit_cast<std::uint64_t>(v)) + ": " + std::string(a) + " != " + std::string(b));
}

// v and its neighbours a few units in the last place away, with both signs.
void around(double v, int ulps = 2) {
  double up = v, down = v;
  same_text(v);
  same_text(-v);
  for (int i = 0; i < ulps; ++i) {
    up = std::nextafter(up, std::numeric_limits<double>::infinity());
    down = std::nextafter(down, 0.0);
    same_text(up);
    same_text(down);
    same_text(-up);
  }
}

}  // namespace

int main() {
  std::mt19937_64 rng(20261219);

  // Any bit pattern: mostly outside the own range, where the library's conversion writes.
  for (int i = 0; i < 200000; ++i) {
    const double v = std::bit_cast<double>(rng());
    if (std::isfinite(v)) same_text(v);
  }
  // The own range [2^-16, 2^50) and an octave either side, every binary exponent alike.
  const long before = own;
  std::uniform_int_distribution<int> exponent(-17, 50);
  for (int i = 0; i < 2000000; ++i) {
    const std::uint64_t fraction = rng() >> 12;
    const double v = std::ldexp(1.0 + std::ldexp(static_cast<double>(fraction), -52), exponent(rng));
    same_text((i & 1) != 0 ? -v : v);
  }
#if defined(__SIZEOF_INT128__)
  check(own - before > 1700000, "most doubles of the range take the own conversion");
#else
  check(own == 0 && before == 0, "without 128-bit integers std::to_chars writes every double");
#endif
  // Powers of two, the range's edges among them, and their neighbours.
  for (int e = -20; e <= 53; ++e) around(std::ldexp(1.0, e), 3);
  // Dyadic values k 2^-j end in a 5: ties when the shortest digits reach that far.
  for (int j = 1; j <= 62; ++j)
    for (int i = 0; i < 400; ++i) {
      const double v = std::ldexp(static_cast<double>(rng() >> (11 + (i % 40))), -j);
      if (v != 0.0) same_text(v);
    }
  // Short decimals k 10^-j (nearest doubles) and integers, around powers of ten too.
  for (int j = 0; j <= 22; ++j)
    for (int i = 0; i < 3000; ++i) {
      const std::uint64_t k = rng() % kDigitsLimit[i % 6];
      around(static_cast<double>(k) / std::pow(10.0, j), 1);
    }
  for (int j = -6; j <= 16; ++j) around(std::pow(10.0, j), 3);
  for (double v : {0.125, 0.5, 1.0, 1e-5, 1e-4, 1.5e-5, 100000.0, 123000.0, 4503599627370496.0, 1125899906842623.75})
    around(v, 4);
  // What the own conversion hands on.
  for (double v : {0.0, -0.0, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::denorm_min(),
                   std::numeric_limits<double>::min(), std::numeric_limits<double>::max()})
    same_text(v);
  check(mismatches == 0, std::to_string(mismatches) + " of " + std::to_string(tried) + " texts differ");
  std::printf("%ld of %ld by the own conversion\n", own, tried);
  return lsd_test::report();
}
