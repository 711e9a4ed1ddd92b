// The image kernels: the result-file reader, the strided walks, binarize over the
// thread pool, the widening and the heat-map passes, each against a direct loop.
#include "image/kernels/binarize.hpp"
#include "image/kernels/heatmap.hpp"
#include "image/kernels/lsd_result.hpp"
#include "image/kernels/strided.hpp"
#include "image/kernels/widen.hpp"
#include "native/testing/support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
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

// Numbers of every length read bit for bit: 17 digits, negative zero, an integer beyond 2^64, a
// decimal that is no double, a halfway point between neighbouring doubles (ties to even).
TEST(ResultText, ValuesBitForBit) {
  ParsedResult r;
  EXPECT_TRUE(parse_canonical_result("2 3 1.2345678901234567e-05 -0 12345678901234567890123 0.1 1e-05 4503599627370497.5", r));
  const std::vector<double> expected{1.2345678901234567e-05, -0.0, 12345678901234567890123.0, 0.1, 1e-05, 4503599627370497.5};
  EXPECT_TRUE(r.values.size() == expected.size());
  for (std::size_t i = 0; i < expected.size() && i < r.values.size(); ++i)
    EXPECT_TRUE(same_bits(r.values[i], expected[i])) << "value " << i;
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
  plane_rows_to_doubles<std::int16_t>(reinterpret_cast<const std::byte *>(src), 0, 2, 2, 8, 4, out);
  EXPECT_TRUE(out[0] == -3.0 && out[1] == 7.0 && out[2] == 100.0 && out[3] == 5.0);
}

}  // namespace
