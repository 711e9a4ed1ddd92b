// The resampler's rows against the separable filter summed directly from its own
// taps and weights, bit for bit: rows made in pairs or alone, from the first row or from a later
// one (as each thread of the pool starts), on images narrower than a kernel (every output mirrored)
// and wider, with the default kernel of 7 taps at several steps between outputs and wider kernels;
// on the baseline build and, where the processor has it, the AVX2 build.
#include "detect.hpp"
#include "native/testing/support.hpp"
#include "resample.hpp"

#include "lsd.h"

#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace {

// A row of the resampler against the one summed directly, bit for bit.
::testing::AssertionResult same_row(const std::vector<double> &want, const double *got, int y) {
  ::testing::AssertionResult same = korvane::testing::same_bytes(std::span(got, want.size()), want);
  if (!same) same << " in row " << y;
  return same;
}

// Row y of the analysed image: along x, then along y, each sum from 0.0 in tap order.
std::vector<double> direct_row(const std::vector<double> &img, int cols, const lsd::ResampleFilters &f, int y) {
  const auto xs = f.xs;
  const auto nx = static_cast<std::size_t>(f.fx.taps), ny = static_cast<std::size_t>(f.fy.taps);
  std::vector<double> out(xs);
  for (std::size_t x = 0; x < xs; ++x) {
    double acc = 0.0;
    for (std::size_t i = 0; i < ny; ++i) {
      const int r = f.fy.index[static_cast<std::size_t>(y) * ny + i];
      double along = 0.0;
      for (std::size_t j = 0; j < nx; ++j)
        along += f.fx.weight[x * nx + j] * img[static_cast<std::size_t>(r) * static_cast<std::size_t>(cols) +
                                               static_cast<std::size_t>(f.fx.index[x * nx + j])];
      acc += f.fy.weight[static_cast<std::size_t>(y) * ny + i] * along;
    }
    out[x] = acc;
  }
  return out;
}

template <typename Build>
void rows_match(int rows, int cols, double scale, double sigma_scale, std::mt19937 &rng) {
  lsd::ResamplePlan plan;
  ASSERT_EQ(lsd::plan_resampling(rows, cols, scale, sigma_scale, plan), LSD_OK) << "plan " << rows << " x " << cols;
  std::uniform_real_distribution<double> sample(0.0, 255.0);
  std::vector<double> img(static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols));
  for (double &v : img) v = sample(rng);
  const lsd::ResampleFilters filters(rows, cols, scale, plan);
  std::vector<std::vector<double>> want;
  for (int y = 0; y < plan.ys; ++y) want.push_back(direct_row(img, cols, filters, y));
  const std::string what = std::to_string(rows) + " x " + std::to_string(cols) + " at scale " + std::to_string(scale) +
                           ", " + std::to_string(filters.fx.taps) + " taps";
  for (int y0 : {0, 1, plan.ys / 3, plan.ys - 1}) {
    if (y0 < 0 || y0 >= plan.ys) continue;
    lsd::Resampler<Build> sampler(img.data(), filters);
    ::testing::AssertionResult same = ::testing::AssertionSuccess();
    for (int y = y0; y < plan.ys && same; ++y) {
      same = same_row(want[static_cast<std::size_t>(y)], sampler.row(y), y);
      // The row before stays valid until the one after next is asked for: the gradient reads two.
      if (y > y0 && same) same = same_row(want[static_cast<std::size_t>(y - 1)], sampler.row(y - 1), y - 1);
    }
    EXPECT_TRUE(same) << what << ", rows from " << y0;
  }
}

// Every case of the resampler on one build.
template <typename Build>
void all_cases() {
  std::mt19937 rng(11);
  // Narrower than a kernel, a little wider, and photograph-like; odd and even row counts, so
  // that a row left over pairs with the next one or is made alone at the end.
  for (int cols : {1, 2, 5, 9, 17, 64, 301})
    for (int rows : {1, 3, 8, 25, 40}) rows_match<Build>(rows, cols, 0.8, 0.6, rng);
  // Wider kernels (the general tap count) and stronger reductions.
  for (auto [scale, sigma] : {std::pair{0.5, 1.0}, std::pair{0.3, 0.6}, std::pair{0.8, 1.5}})
    for (int cols : {4, 33, 120}) rows_match<Build>(37, cols, scale, sigma, rng);
  // Seven taps at other steps between outputs: groups of four outputs whose taps start one or two
  // samples apart, and steps where they cannot be.
  for (auto [scale, sigma] : {std::pair{0.75, 0.6}, std::pair{0.76, 0.6}, std::pair{0.9, 0.6}, std::pair{0.6, 0.45},
                              std::pair{1.25, 0.6}, std::pair{2.0, 0.6}})
    for (int cols : {9, 14, 64, 301}) rows_match<Build>(25, cols, scale, sigma, rng);
}

TEST(Resampler, RowsOfTheBaseBuild) { all_cases<lsd::base::Build>(); }

TEST(Resampler, RowsOfTheAvx2Build) {
  if (!lsd::set_wide_vectors(true)) GTEST_SKIP() << "this processor has no AVX2 build";
  all_cases<lsd::avx2::Build>();
}

}  // namespace
