// Native tests of the image kernels: the result-file reader, the strided walks, binarize over the
// thread pool, the widening and the heat-map passes, each against a direct loop.
#include "image/kernels/binarize.hpp"
#include "image/kernels/heatmap.hpp"
#include "image/kernels/lsd_result.hpp"
#include "image/kernels/strided.hpp"
#include "image/kernels/widen.hpp"
#include "native/testing/support.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace korvane::image;

using korvane::testing::same_bits;

StridedPair contiguous(std::byte *data, std::byte *out, std::vector<std::ptrdiff_t> shape, std::size_t itemsize) {
  StridedPair p;
  p.data = data;
  p.out = out;
  p.shape = shape;
  std::ptrdiff_t step = static_cast<std::ptrdiff_t>(itemsize);
  p.data_strides.assign(shape.size(), 0);
  for (std::size_t k = shape.size(); k-- > 0;) {
    p.data_strides[k] = step;
    step *= shape[k];
  }
  p.out_strides = p.data_strides;
  return p;
}

TEST(ResultText, CanonicalFormOnly) {
  ParsedResult r;
  EXPECT_TRUE(parse_canonical_result("2 2 1 2 3.5 -4e1", r));
  EXPECT_TRUE(r.count == 2 && r.dim == 2 && r.values == (std::vector<double>{1, 2, 3.5, -40}));
  EXPECT_TRUE(parse_canonical_result("  0 7\n", r) && r.count == 0 && r.dim == 7 && r.values.empty());
  // Not the form lsdGet writes: left to the interpreter's reading (and its errors).
  for (std::string_view text : {"", "7", "1  2 3", "1 2\n3", "+1 2 3", "1 2 inf", "1 2 nan", "1.0 2 3", "1 2 1_0",
                                "1 2 +3"})
    EXPECT_FALSE(parse_canonical_result(text, r)) << text;
  // A byte next to the digits ('/', ':', or one with the high bit) anywhere in a run of eight.
  for (std::size_t at = 0; at < 8; ++at)
    for (char bad : {'/', ':', '\xb3', ' '}) {
      std::string text = "1 2 5.1234567890123456";
      text[6 + at] = bad;
      EXPECT_TRUE(!parse_canonical_result(text, r) || (bad == ' ' && r.values.size() == 2)) << text;
    }
  // A claimed size far beyond the text reserves nothing unreasonable.
  EXPECT_TRUE(parse_canonical_result("99999999999999 2 1 2 3", r) && r.values.size() == 3);
}

// from_chars's double for a token, as the interpreter's float() reads it.
double library_value(std::string_view tok) {
  double v = std::numeric_limits<double>::quiet_NaN();
  std::from_chars(tok.data(), tok.data() + tok.size(), v);
  return v;
}

// The own conversion of value tokens gives from_chars's double, bit for bit: for the shortest
// texts of random doubles of every magnitude, for random decimals of 1 to 19 digits with the
// point and the exponent anywhere it takes them, and for the halfway points between neighbouring
// doubles (ties: to even) in both of its paths, integers above 2^53 and fractions below it.
TEST(ResultText, OwnDecimalsAreFromCharsBits) {
  std::mt19937_64 rng(20261219);
  long taken = 0, offered = 0;
  int wrong = 0;
  auto compare = [&](const std::string &tok) {
    double v;
    ++offered;
    if (!read_own_decimal(tok, v)) return;
    ++taken;
    if (!same_bits(v, library_value(tok)) && ++wrong <= 10) ADD_FAILURE() << "own decimal differs: " << tok;
  };
  char buf[64];
  for (int i = 0; i < 300000; ++i) {
    double v = std::bit_cast<double>(rng());
    if (i % 2 == 0) v = std::ldexp(1.0 + std::ldexp(static_cast<double>(rng() >> 12), -52), static_cast<int>(rng() % 80) - 30);
    if (!std::isfinite(v)) continue;
    compare(std::string(buf, std::to_chars(buf, buf + sizeof buf, v).ptr));
  }
  // Without 128-bit integers (32-bit boards) from_chars reads every token.
#if defined(__SIZEOF_INT128__)
  constexpr bool kOwn = true;
#else
  constexpr bool kOwn = false;
#endif
  EXPECT_TRUE(kOwn ? taken > 120000 : taken == 0);
  for (int i = 0; i < 300000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 19);
    std::string d;
    for (int k = 0; k < digits; ++k) d += static_cast<char>('0' + rng() % 10);
    std::string tok;
    if (rng() % 2 != 0) tok.push_back('-');
    if (rng() % 4 == 0) tok.append(static_cast<std::size_t>(rng() % 3), '0');
    const auto point = static_cast<std::size_t>(rng() % (d.size() + 1));
    if (point == 0 || rng() % 3 == 0) {
      tok.append(d);
    } else {
      tok.append(d, 0, point);
      tok.push_back('.');
      tok.append(d, point);
    }
    if (rng() % 2 != 0) {
      tok.append(rng() % 2 != 0 ? "e-" : "e+");
      tok.append(std::to_string(rng() % 25));
    }
    compare(tok);
  }
  const long before = taken;
  for (int i = 0; i < 100000; ++i) {
    // (2m + 1) 2^(k - 1): halfway between m 2^k and (m + 1) 2^k, exact in at most 19 digits.
    const int k = static_cast<int>(rng() % 15) - 3;
    const std::uint64_t m = (std::uint64_t{1} << 52) | (rng() >> 12);
    const std::uint64_t odd = 2 * m + 1;
    if (k >= 1) {
      compare(std::to_string(odd << (k - 1)));  // below 2^64: 2m + 1 < 2^54 and k <= 11
    } else if (k == 0) {
      compare(std::to_string(m) + ".5");
    } else {
      // m 2^k with k < 0 is below 2^53: its halfway point has 1 - k decimals.
      const std::uint64_t whole = odd >> (1 - k), frac = odd & ((std::uint64_t{1} << (1 - k)) - 1);
      std::string decimals = std::to_string(frac * static_cast<std::uint64_t>(std::pow(5.0, 1 - k)));
      decimals.insert(0, static_cast<std::size_t>(1 - k) - decimals.size(), '0');
      compare(std::to_string(whole) + "." + decimals);
    }
  }
  EXPECT_TRUE(kOwn ? taken - before > 50000 : taken == 0);
  // Just below a power of two, rounding up to it: runs of nines, and 2^k - 1 above 2^53.
  for (int n = 1; n <= 19; ++n)
    for (int point = 0; point <= n; ++point) {
      std::string nines(static_cast<std::size_t>(n), '9');
      if (point < n) nines.insert(static_cast<std::size_t>(point), 1, '.');
      compare(nines);
    }
  for (int k = 54; k <= 64; ++k) compare(std::to_string(k == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << k) - 1));
  EXPECT_TRUE(wrong == 0);
  // A whole text read through both paths: canonical numbers the own conversion takes or not.
  ParsedResult r;
  EXPECT_TRUE(parse_canonical_result("2 3 1.2345678901234567e-05 -0 12345678901234567890123 0.1 1e-05 4503599627370497.5", r));
  const std::vector<double> expected{1.2345678901234567e-05, -0.0, 12345678901234567890123.0, 0.1, 1e-05, 4503599627370497.5};
  EXPECT_TRUE(r.values.size() == expected.size());
  for (std::size_t i = 0; i < expected.size() && i < r.values.size(); ++i)
    EXPECT_TRUE(same_bits(r.values[i], expected[i])) << "value " << i;
  std::printf("own decimals: %ld of %ld tokens\n", taken, offered);
}

TEST(Strided, Walks) {
  std::vector<std::uint8_t> buf(2 * 3 * 4);
  auto *d = reinterpret_cast<std::byte *>(buf.data());
  StridedPair c = simplify(contiguous(d, nullptr, {2, 3, 4}, 1));
  EXPECT_TRUE(c.shape == (std::vector<std::ptrdiff_t>{24}) && c.data_strides[0] == 1);
  EXPECT_TRUE(distinct_elements(c, 1));
  // The transpose of a C-ordered array walks memory in order once simplified.
  StridedPair t = contiguous(d, nullptr, {4, 6}, 1);
  t.shape = {6, 4};
  t.data_strides = {1, 6};
  const StridedPair ts = simplify(t);
  EXPECT_TRUE(ts.shape == (std::vector<std::ptrdiff_t>{24}) && ts.data_strides[0] == 1);
  // A stride-0 axis (a broadcast view) makes elements share memory.
  StridedPair b = contiguous(d, nullptr, {5, 4}, 1);
  b.data_strides = {0, 1};
  EXPECT_TRUE(!distinct_elements(simplify(b), 1));
  // walk_range visits every element of a reversed, strided view exactly once, in row-major order.
  StridedPair r = contiguous(d + 23, nullptr, {3, 4}, 1);
  r.data_strides = {-8, -2};
  std::vector<std::ptrdiff_t> seen;
  walk_range(r, 0, 12, [&](std::byte *p, std::byte *, std::size_t n, std::ptrdiff_t step, std::ptrdiff_t) {
    for (std::size_t i = 0; i < n; ++i) seen.push_back((p + static_cast<std::ptrdiff_t>(i) * step) - d);
  });
  std::vector<std::ptrdiff_t> want;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) want.push_back(23 - 8 * i - 2 * j);
  EXPECT_TRUE(seen == want);
}

template <typename T>
void binarize_matches_direct_loop(std::size_t n, T limit, std::mt19937 &rng) {
  std::vector<T> img(n), out(n), ref(n), ref_out(n);
  std::uniform_int_distribution<int> level(0, 255);
  for (auto &v : img) v = static_cast<T>(level(rng));
  ref = img;
  for (std::size_t i = 0; i < n; ++i) {
    if (ref[i] < limit) ref[i] = T(0);
    ref_out[i] = static_cast<T>(T(255) - ref[i]);
  }
  StridedPair p = contiguous(reinterpret_cast<std::byte *>(img.data()), reinterpret_cast<std::byte *>(out.data()),
                             {static_cast<std::ptrdiff_t>(n)}, sizeof(T));
  EXPECT_TRUE(max_above_one<T>(p));
  BelowLimit<T> below;
  below.mode = BelowLimit<T>::Mode::kLess;
  below.value = limit;
  binarize<T>(simplify(p), below);
  EXPECT_TRUE(img == ref);
  EXPECT_TRUE(out == ref_out);
}

TEST(Binarize, MatchesDirectLoops) {
  std::mt19937 rng(5);
  // Small inputs stay on the caller; large ones are split over the pool (chunks of 4 MiB).
  {
    SCOPED_TRACE("1000 bytes");
    binarize_matches_direct_loop<std::uint8_t>(1000, 100, rng);
  }
  {
    SCOPED_TRACE("9 MiB of bytes");
    binarize_matches_direct_loop<std::uint8_t>(std::size_t{9} << 20, 128, rng);
  }
  {
    SCOPED_TRACE("3 Mi floats");
    binarize_matches_direct_loop<float>(std::size_t{3} << 20, 77.5f, rng);
  }
  // amax(x) > 1 is false for a 0/1 mask and whenever a NaN is present.
  std::vector<double> mask(std::size_t{2} << 20, 1.0);
  StridedPair m = contiguous(reinterpret_cast<std::byte *>(mask.data()), nullptr,
                             {static_cast<std::ptrdiff_t>(mask.size())}, sizeof(double));
  EXPECT_TRUE(!max_above_one<double>(m));
  mask[mask.size() - 3] = 2.0;
  EXPECT_TRUE(max_above_one<double>(m));
  mask[7] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(!max_above_one<double>(m));
}

TEST(Widen, ThreeByteSamplesAndZeros) {
  // Three-byte samples (an odd itemsize) read through negative strides.
  const std::uint8_t src[2][3][3] = {{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}, {{10, 11, 12}, {13, 14, 15}, {16, 17, 18}}};
  PlaneView v{reinterpret_cast<const std::byte *>(&src[1][2][0]), 2, 3, -9, -3, 3};
  std::vector<std::byte> out(2 * 3 * 3 * 3);
  widen_to_three(v, out.data());
  for (int r = 0; r < 2; ++r)
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k)
        EXPECT_TRUE(std::memcmp(&out[static_cast<std::size_t>(((r * 3 + c) * 3 + k) * 3)], &src[1 - r][2 - c][0], 3) == 0);
  std::vector<double> result{0.0, -0.0, 5.0, 0.0}, canvas{1.0, 2.0, 3.0, 4.0};
  fill_zeros_from(result.data(), canvas.data(), result.size());
  EXPECT_TRUE(result == (std::vector<double>{1.0, 2.0, 5.0, 4.0}));
}

TEST(HeatMap, RangeRescaleAndColour) {
  const std::vector<std::uint16_t> img{0, 1, 300, 1000};
  const SampleRange<std::uint16_t> range = sample_range(img.data(), img.size());
  EXPECT_TRUE(range.finite && range.max == 1000 && range.min == 0);
  std::vector<std::uint8_t> out(img.size() * 3);
  rescale_to_u8(img.data(), img.size(), range.max, out.data(), true);
  for (std::size_t i = 0; i < img.size(); ++i) {
    const auto want = static_cast<std::uint8_t>(static_cast<double>(img[i]) / (0.001 + 1000.0) * 255.0);
    EXPECT_TRUE(out[3 * i] == want && out[3 * i + 1] == want && out[3 * i + 2] == want);
  }
  EXPECT_TRUE(out[9] == 254);  // the largest sample stays below 255
  const std::vector<float> bad{1.0f, std::numeric_limits<float>::infinity()};
  EXPECT_TRUE(!sample_range(bad.data(), bad.size()).finite);
  std::vector<std::uint8_t> table(256 * 3);
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = static_cast<std::uint8_t>(i % 251);
  const std::vector<std::uint8_t> plane{0, 255, 17};
  std::vector<std::uint8_t> bgr(plane.size() * 3);
  colour_inverted_u8(plane.data(), plane.size(), table.data(), bgr.data());
  for (std::size_t i = 0; i < plane.size(); ++i)
    for (std::size_t k = 0; k < 3; ++k) EXPECT_TRUE(bgr[3 * i + k] == table[3 * (255u - plane[i]) + k]);
}

TEST(PlaneToDoubles, StridedView) {
  const std::int16_t src[2][4] = {{-3, 0, 7, 9}, {100, -200, 5, 1}};
  double out[4];
  // Every second column: a strided 2 x 2 view.
  plane_to_doubles<std::int16_t>(reinterpret_cast<const std::byte *>(src), 2, 2, 8, 4, out);
  EXPECT_TRUE(out[0] == -3.0 && out[1] == 7.0 && out[2] == 100.0 && out[3] == 5.0);
}

}  // namespace
