// The result file's numbers as format_result writes them: every value reads back as the same
// double (random doubles of every magnitude, powers of two and their neighbours, dyadic values
// whose decimals end in a 5, short decimals, integers, the extremes), the text is "count dim v v
// ..." with single spaces, the longest numbers fit the room it reserves, and a fixed set of values
// gives the exact text of the file format (the shortest form, fixed or scientific).
#include "detect.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

std::string text_of(const std::vector<lsd::Segment> &segments) {
  std::vector<char> text;
  lsd::format_result(segments, text);
  return {text.data(), text.size()};
}

// Segments of seven values each, the last one padded with copies of the first value.
std::vector<lsd::Segment> segments_of(const std::vector<double> &values) {
  std::vector<lsd::Segment> segments;
  auto at = [&](std::size_t i) { return values[i < values.size() ? i : 0]; };
  for (std::size_t i = 0; i < values.size(); i += lsd::kSegmentValues)
    segments.push_back({at(i), at(i + 1), at(i + 2), at(i + 3), at(i + 4), at(i + 5), at(i + 6)});
  return segments;
}

// The text of `values` has the header, single spaces, and reads back bit for bit.
void round_trip(const std::vector<double> &values, const std::string &what) {
  const std::vector<lsd::Segment> segments = segments_of(values);
  const std::string text = text_of(segments);
  const char *p = text.data(), *const end = p + text.size();
  std::int64_t count = -1, dim = -1;
  auto r = std::from_chars(p, end, count);
  r = std::from_chars(r.ptr + 1, end, dim);
  EXPECT_TRUE(count == static_cast<std::int64_t>(segments.size()) && dim == lsd::kSegmentValues)
      << what << ": header " << count << " " << dim;
  p = r.ptr;
  std::vector<double> flat;
  for (const lsd::Segment &s : segments) flat.insert(flat.end(), {s.x1, s.y1, s.x2, s.y2, s.width, s.p, s.log_nfa});
  std::size_t n = 0, wrong = 0;
  while (p != end && *p == ' ') {
    double v = std::numeric_limits<double>::quiet_NaN();
    r = std::from_chars(p + 1, end, v);
    if (r.ec != std::errc() || (r.ptr != end && *r.ptr != ' ') || n >= flat.size() ||
        std::bit_cast<std::uint64_t>(v) != std::bit_cast<std::uint64_t>(flat[n]))
      ++wrong;
    p = r.ptr;
    ++n;
  }
  EXPECT_TRUE(p == end && n == flat.size() && wrong == 0)
      << what << ": " << wrong << " of " << n << " values do not read back";
}

// v and its neighbours a few units in the last place away, with both signs.
void around(std::vector<double> &out, double v, int ulps) {
  double up = v, down = v;
  out.insert(out.end(), {v, -v});
  for (int i = 0; i < ulps; ++i) {
    up = std::nextafter(up, std::numeric_limits<double>::infinity());
    down = std::nextafter(down, 0.0);
    out.insert(out.end(), {up, down, -up});
  }
}

TEST(FormatResult, AnyDoubleReadsBack) {
  std::mt19937_64 rng(20261219);
  std::vector<double> values;

  // Any finite bit pattern, and every binary exponent a detection gives and an octave either side.
  for (int i = 0; i < 200000; ++i) {
    const double v = std::bit_cast<double>(rng());
    if (std::isfinite(v)) values.push_back(v);
  }
  std::uniform_int_distribution<int> exponent(-17, 50);
  for (int i = 0; i < 200000; ++i) {
    const double v = std::ldexp(1.0 + std::ldexp(static_cast<double>(rng() >> 12), -52), exponent(rng));
    values.push_back((i & 1) != 0 ? -v : v);
  }
  round_trip(values, "random doubles");
}

TEST(FormatResult, EdgeValuesReadBack) {
  std::mt19937_64 rng(20261219);
  std::vector<double> values;
  for (int e = -20; e <= 53; ++e) around(values, std::ldexp(1.0, e), 3);
  for (int j = 1; j <= 62; ++j)
    for (int i = 0; i < 400; ++i) {
      const double v = std::ldexp(static_cast<double>(rng() >> (11 + (i % 40))), -j);
      if (v != 0.0) values.push_back(v);
    }
  constexpr std::uint64_t kDigitsLimit[6] = {10, 1000, 100000, 10000000, 1000000000000ull, 100000000000000000ull};
  for (int j = 0; j <= 22; ++j)
    for (int i = 0; i < 3000; ++i) around(values, static_cast<double>(rng() % kDigitsLimit[i % 6]) / std::pow(10.0, j), 1);
  for (int j = -6; j <= 16; ++j) around(values, std::pow(10.0, j), 3);
  for (double v : {0.0, -0.0, std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                   std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()})
    values.push_back(v);
  round_trip(values, "powers of two, ties, short decimals, extremes");
}

TEST(FormatResult, FileFormat) {
  // No segments: the header alone.
  EXPECT_EQ(text_of({}), "0 7") << "empty result";
  // The longest numbers in every place: 24 characters each, all within the reserved room.
  const double longest = -2.2250738585072014e-308;
  const std::string many = text_of(segments_of(std::vector<double>(7 * 1000, longest)));
  EXPECT_TRUE(many.size() == 6 + 7 * 1000 * 25 && many.substr(many.size() - 25) == " -2.2250738585072014e-308")
      << "longest values: " << many.size() << " characters";
  // The shortest text, fixed or scientific notation whichever is shorter, fixed on a tie.
  const std::string fixed = text_of(segments_of({0.0, -0.0, 0.125, 0.001, 1e-5, 1.5e-5, 1e-4, 100000.0, 123000.0, 1e22,
                                                 4503599627370496.0, 1125899906842623.75, 0.1, 5e-324}));
  const std::string want =
      "2 7 0 -0 0.125 0.001 1e-05 1.5e-05 1e-04 1e+05 123000 1e+22 4503599627370496 1125899906842623.8 0.1 5e-324";
  EXPECT_EQ(fixed, want) << "fixed values";
}

}  // namespace
