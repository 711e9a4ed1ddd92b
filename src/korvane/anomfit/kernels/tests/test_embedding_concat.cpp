// embedding_concat_kernel against the definition written as a plain loop: channel c < C1 of z at
// (h, w) is x's, channel C1 + c is y's at (h / s, w / s). Every sample is a copy, so the two must
// agree bit for bit, on the serial path and on the pool alike.
#include "anomfit/kernels/embedding_concat.hpp"
#include "native/testing/support.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using korvane::anomfit::ConcatShape;

std::vector<float> random_floats(std::size_t n, std::mt19937 &rng) {
  std::normal_distribution<float> normal;
  std::vector<float> v(n);
  for (auto &e : v) e = normal(rng);
  return v;
}

std::vector<float> by_definition(const std::vector<float> &x, const std::vector<float> &y, const ConcatShape &s) {
  const std::size_t c = s.c1 + s.c2;
  std::vector<float> z(s.batch * c * s.h1 * s.w1);
  for (std::size_t b = 0; b < s.batch; ++b)
    for (std::size_t k = 0; k < c; ++k)
      for (std::size_t h = 0; h < s.h1; ++h)
        for (std::size_t w = 0; w < s.w1; ++w) {
          const float v = k < s.c1 ? x[((b * s.c1 + k) * s.h1 + h) * s.w1 + w]
                                   : y[((b * s.c2 + (k - s.c1)) * s.h2 + h / s.scale) * s.w2 + w / s.scale];
          z[((b * c + k) * s.h1 + h) * s.w1 + w] = v;
        }
  return z;
}

class EmbeddingConcat : public ::testing::TestWithParam<ConcatShape> {};

TEST_P(EmbeddingConcat, EqualsTheDefinition) {
  const ConcatShape &s = GetParam();
  std::mt19937 rng(7);
  const auto x = random_floats(s.batch * s.c1 * s.h1 * s.w1, rng);
  const auto y = random_floats(s.batch * s.c2 * s.h2 * s.w2, rng);
  const auto want = by_definition(x, y, s);
  EXPECT_EQ(s.samples(), want.size()) << "samples() counts the output";
  std::vector<float> z(want.size(), -1.0f);
  korvane::anomfit::embedding_concat_kernel(x.data(), y.data(), z.data(), s);
  EXPECT_TRUE(korvane::testing::same_bytes(z, want)) << "output against the definition";
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, EmbeddingConcat,
    ::testing::Values(ConcatShape{2, 3, 4, 4, 5, 4, 4, 1},       // same grid: a plain channel concatenation
                      ConcatShape{1, 1, 4, 4, 1, 2, 2, 2},       // one channel each
                      ConcatShape{2, 3, 12, 6, 4, 6, 3, 2},      // not square
                      ConcatShape{3, 24, 16, 16, 40, 4, 4, 4},   // scale 4
                      ConcatShape{8, 32, 32, 32, 56, 16, 16, 2},  // large enough to be filled on the pool
                      ConcatShape{7, 7, 60, 45, 9, 20, 15, 3}),   // odd sizes on the pool
    [](const auto &param_info) {
      const ConcatShape &s = param_info.param;
      return "batch" + std::to_string(s.batch) + "_c" + std::to_string(s.c1) + "_" + std::to_string(s.h1) + "x" +
             std::to_string(s.w1) + "_c" + std::to_string(s.c2) + "_" + std::to_string(s.h2) + "x" +
             std::to_string(s.w2) + "_scale" + std::to_string(s.scale);
    });

}  // namespace
